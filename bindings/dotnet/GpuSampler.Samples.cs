using System;

namespace GpuSampling
{
    public sealed partial class GpuSampler
    {
        /// <summary>
        /// Writes the GPU and decoder samples, each with its timestamp, that
        /// NVML took for the device since the previous call, oldest first and
        /// each once (the cursors are those of GetMetrics: use one or the
        /// other). Each stream stands on its own: a device without decoder
        /// sampling gives its GPU samples, with DecoderResult
        /// MetricNotSupported, without throwing. Samples that do not fit wait
        /// for the next call.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpu">Receives the new GPU samples.</param>
        /// <param name="decoder">Receives the new decoder samples.</param>
        /// <returns>How many samples each array got, and each stream's result.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="gpu"/> or <paramref name="decoder"/> is null</exception>
        /// <exception cref="GpuSamplerException">the GPU stream failed (the device is unknown, NVML failed); also a fault of the library (a count beyond the array)</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public unsafe SampleCounts GetSamples(int cudaDevice, GpuSample[] gpu, GpuSample[] decoder)
        {
            RequireBuffer(gpu, nameof(gpu));
            RequireBuffer(decoder, nameof(decoder));
            fixed (GpuSample* gpuSamples = gpu)
            fixed (GpuSample* decoderSamples = decoder)
            {
                return ThrowOnGpuFailure(cudaDevice,
                    ReadSamples(cudaDevice, gpuSamples, gpu.Length, decoderSamples, decoder.Length, out _));
            }
        }

        /// <summary>
        /// As <see cref="GetSamples(int, GpuSample[], GpuSample[])"/>, without
        /// throwing for the library's answer.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpu">Receives the new GPU samples.</param>
        /// <param name="decoder">Receives the new decoder samples.</param>
        /// <param name="counts">How many samples each array got, and each stream's result.</param>
        /// <returns>Whether both streams succeeded.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="gpu"/> or <paramref name="decoder"/> is null</exception>
        /// <exception cref="GpuSamplerException">a fault of the library loaded (a count beyond the array)</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public unsafe bool TryGetSamples(int cudaDevice, GpuSample[] gpu, GpuSample[] decoder, out SampleCounts counts)
        {
            RequireBuffer(gpu, nameof(gpu));
            RequireBuffer(decoder, nameof(decoder));
            fixed (GpuSample* gpuSamples = gpu)
            fixed (GpuSample* decoderSamples = decoder)
            {
                counts = ReadSamples(cudaDevice, gpuSamples, gpu.Length, decoderSamples, decoder.Length,
                                     out SamplerResult result);
                return result == SamplerResult.Success;
            }
        }

#if NET7_0_OR_GREATER
        /// <summary>As <see cref="GetSamples(int, GpuSample[], GpuSample[])"/>, into any memory.</summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpu">Receives the new GPU samples.</param>
        /// <param name="decoder">Receives the new decoder samples.</param>
        /// <returns>How many samples each span got, and each stream's result.</returns>
        /// <exception cref="GpuSamplerException">as for the array overload</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public unsafe SampleCounts GetSamples(int cudaDevice, Span<GpuSample> gpu, Span<GpuSample> decoder)
        {
            fixed (GpuSample* gpuSamples = gpu)
            fixed (GpuSample* decoderSamples = decoder)
            {
                return ThrowOnGpuFailure(cudaDevice,
                    ReadSamples(cudaDevice, gpuSamples, gpu.Length, decoderSamples, decoder.Length, out _));
            }
        }

        /// <summary>As <see cref="TryGetSamples(int, GpuSample[], GpuSample[], out SampleCounts)"/>, into any memory.</summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpu">Receives the new GPU samples.</param>
        /// <param name="decoder">Receives the new decoder samples.</param>
        /// <param name="counts">How many samples each span got, and each stream's result.</param>
        /// <returns>Whether both streams succeeded.</returns>
        /// <exception cref="GpuSamplerException">a fault of the library loaded (a count beyond the span)</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public unsafe bool TryGetSamples(int cudaDevice, Span<GpuSample> gpu, Span<GpuSample> decoder,
                                         out SampleCounts counts)
        {
            fixed (GpuSample* gpuSamples = gpu)
            fixed (GpuSample* decoderSamples = decoder)
            {
                counts = ReadSamples(cudaDevice, gpuSamples, gpu.Length, decoderSamples, decoder.Length,
                                     out SamplerResult result);
                return result == SamplerResult.Success;
            }
        }
#endif

        unsafe SampleCounts ReadSamples(int cudaDevice, GpuSample* gpu, int gpuRoom, GpuSample* decoder,
                                        int decoderRoom, out SamplerResult result)
        {
            var gpuStream = new Native.SamplerStream { Samples = gpu, Room = (uint)gpuRoom };
            var decoderStream = new Native.SamplerStream { Samples = decoder, Room = (uint)decoderRoom };
            lock (oneCallAtATime)
            {
                result = Native.GetSamplesBounded(OpenHandle(), cudaDevice, &gpuStream, &decoderStream);
                GC.KeepAlive(sampler);
            }
            if (gpuStream.Count > (uint)gpuRoom) throw LibraryFault(cudaDevice, "GPU", gpuStream.Count, gpuRoom);
            if (decoderStream.Count > (uint)decoderRoom)
            {
                throw LibraryFault(cudaDevice, "decoder", decoderStream.Count, decoderRoom);
            }
            return new SampleCounts((int)gpuStream.Count, (int)decoderStream.Count,
                                    (SamplerResult)gpuStream.Result, (SamplerResult)decoderStream.Result);
        }

        SampleCounts ThrowOnGpuFailure(int cudaDevice, SampleCounts counts)
        {
            if (counts.GpuResult != SamplerResult.Success) throw Failed("GetSamples", cudaDevice, counts.GpuResult, NotWritten);
            return counts;
        }
    }
}
