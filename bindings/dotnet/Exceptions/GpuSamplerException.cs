using System;

namespace GpuSampling
{
    /// <summary>
    /// A failure of the gpusampler library: a call that did not return
    /// Success, a sampler it could not create, or a fault of the library
    /// loaded (a count beyond the room given). Every failure that the binding
    /// raises for the library is one.
    /// </summary>
    public class GpuSamplerException : Exception
    {
        /// <summary>A failure of the library with no call named: Result is Failure, CudaDevice -1.</summary>
        public GpuSamplerException()
            : this("gpusampler failed")
        {
        }

        /// <summary>A failure of the library with no call named: Result is Failure, CudaDevice -1.</summary>
        /// <param name="message">What failed.</param>
        public GpuSamplerException(string message)
            : this(message, null)
        {
        }

        /// <summary>A failure of the library with no call named: Result is Failure, CudaDevice -1.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="innerException">The failure that caused it, or null.</param>
        public GpuSamplerException(string message, Exception? innerException)
            : base(message, innerException)
        {
            CudaDevice = -1;
            Result = SamplerResult.Failure;
        }

        /// <summary>A call that returned <paramref name="result"/> and wrote no GPU values.</summary>
        /// <param name="call">The library's function, named in the message.</param>
        /// <param name="cudaDevice">The CUDA ordinal the call was about.</param>
        /// <param name="result">The library's answer.</param>
        public GpuSamplerException(string call, int cudaDevice, SamplerResult result)
            : this(call, cudaDevice, result, null)
        {
        }

        /// <summary>A call that returned <paramref name="result"/>.</summary>
        /// <param name="call">The library's function, named in the message.</param>
        /// <param name="cudaDevice">The CUDA ordinal the call was about.</param>
        /// <param name="result">The library's answer.</param>
        /// <param name="gpuCount">GPU values the call wrote before it failed, or null for none.</param>
        public GpuSamplerException(string call, int cudaDevice, SamplerResult result, int? gpuCount)
            : this(call, cudaDevice, result, gpuCount, null)
        {
        }

        // A call's failure whose meaning goes on with `detail` (why CUDA
        // found no device), when there is one.
        internal GpuSamplerException(string call, int cudaDevice, SamplerResult result, int? gpuCount,
                                     string? detail)
            : base(call + " for CUDA device " + cudaDevice + ": " + result
                   + " (" + (int)result + "), " + Meaning(result) + (detail == null ? "" : "; " + detail))
        {
            CudaDevice = cudaDevice;
            Result = result;
            GpuCount = gpuCount;
        }

        // A fault of the library about one device: Result is Failure.
        internal GpuSamplerException(int cudaDevice, string message, int? gpuCount)
            : base(message)
        {
            CudaDevice = cudaDevice;
            Result = SamplerResult.Failure;
            GpuCount = gpuCount;
        }

        /// <summary>The CUDA ordinal the call was about; -1 when none was.</summary>
        public int CudaDevice { get; }
        /// <summary>The library's answer; Failure for a fault of the library itself.</summary>
        public SamplerResult Result { get; }
        /// <summary>
        /// How many values a failed call wrote to the GPU array (for a drain:
        /// added to the GPU buffer), or null when it wrote none. The library
        /// reads the GPU samples before the decoder's: when only the decoder
        /// read fails, those GPU values are in the caller's array and will
        /// not be delivered again.
        /// </summary>
        public int? GpuCount { get; }

        static string Meaning(SamplerResult result)
        {
            switch (result)
            {
                case SamplerResult.UnknownCudaDevice:
                    return "no such CUDA ordinal, or the CUDA driver gave no bus id for it";
                case SamplerResult.NvmlUninitialized:
                    return "NVML is not initialised";
                case SamplerResult.NvmlDeviceNotFound:
                    return "NVML did not accept the device's bus id";
                case SamplerResult.Failure:
                    return "NVML failed, or memory ran out";
                case SamplerResult.MetricNotSupported:
                    return "the device offers no GPU or no decoder utilization sampling";
                default:
                    return "an unknown result code";
            }
        }
    }
}
