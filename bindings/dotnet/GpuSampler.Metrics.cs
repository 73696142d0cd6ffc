using System;

namespace GpuSampling
{
    public sealed partial class GpuSampler
    {
        /// <summary>
        /// Writes the GPU and decoder utilization samples (percent, oldest
        /// first) that NVML took for the device since the previous call.
        /// Samples that do not fit wait for the next call: when a count comes
        /// back equal to its array's length, call again (or use DrainMetrics).
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpuUtilization">Receives the new GPU utilization values.</param>
        /// <param name="decoderUtilization">Receives the new decoder utilization values.</param>
        /// <returns>How many values were written to each array.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="gpuUtilization"/> or <paramref name="decoderUtilization"/> is null</exception>
        /// <exception cref="GpuSamplerException">
        /// the device is unknown, lacks a sampling type (MetricNotSupported:
        /// its memory can still be read) or NVML failed; when only the
        /// decoder read failed, GpuCount says how many GPU values were
        /// written to the array. Also a fault of the library loaded (a count
        /// beyond the array), before anything reads past the array.
        /// </exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public unsafe MetricCounts GetMetrics(int cudaDevice, uint[] gpuUtilization, uint[] decoderUtilization)
        {
            RequireBuffer(gpuUtilization, nameof(gpuUtilization));
            RequireBuffer(decoderUtilization, nameof(decoderUtilization));
            SamplerResult result;
            uint gpuCount, decoderCount;
            fixed (uint* gpu = gpuUtilization)
            fixed (uint* decoder = decoderUtilization)
            {
                result = Read(cudaDevice, gpu, gpuUtilization.Length, decoder, decoderUtilization.Length,
                              out gpuCount, out decoderCount);
            }
            if (result != SamplerResult.Success) throw Failed("GetMetrics", cudaDevice, result, gpuCount);
            return new MetricCounts((int)gpuCount, (int)decoderCount);
        }

        /// <summary>
        /// As <see cref="GetMetrics(int, uint[], uint[])"/>, without throwing
        /// for the library's answer: for hosts that poll a device that may
        /// fail, such as one without decoder sampling, every second.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpuUtilization">Receives the new GPU utilization values.</param>
        /// <param name="decoderUtilization">Receives the new decoder utilization values.</param>
        /// <param name="counts">
        /// How many values were written to each array, also on failure: when
        /// only the decoder read failed, Gpu counts the GPU values written.
        /// </param>
        /// <param name="result">The library's answer.</param>
        /// <returns>Whether the result is Success.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="gpuUtilization"/> or <paramref name="decoderUtilization"/> is null</exception>
        /// <exception cref="GpuSamplerException">a fault of the library loaded (a count beyond the array), which no answer of a device explains</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public unsafe bool TryGetMetrics(int cudaDevice, uint[] gpuUtilization, uint[] decoderUtilization,
                                         out MetricCounts counts, out SamplerResult result)
        {
            RequireBuffer(gpuUtilization, nameof(gpuUtilization));
            RequireBuffer(decoderUtilization, nameof(decoderUtilization));
            uint gpuCount, decoderCount;
            fixed (uint* gpu = gpuUtilization)
            fixed (uint* decoder = decoderUtilization)
            {
                result = Read(cudaDevice, gpu, gpuUtilization.Length, decoder, decoderUtilization.Length,
                              out gpuCount, out decoderCount);
            }
            counts = Counts(result, gpuCount, decoderCount);
            return result == SamplerResult.Success;
        }

#if NET7_0_OR_GREATER
        /// <summary>
        /// As <see cref="GetMetrics(int, uint[], uint[])"/>, into any memory:
        /// a slice of a larger buffer, stack memory, a pooled array.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpuUtilization">Receives the new GPU utilization values.</param>
        /// <param name="decoderUtilization">Receives the new decoder utilization values.</param>
        /// <returns>How many values were written to each span.</returns>
        /// <exception cref="GpuSamplerException">as for the array overload</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public unsafe MetricCounts GetMetrics(int cudaDevice, Span<uint> gpuUtilization, Span<uint> decoderUtilization)
        {
            SamplerResult result;
            uint gpuCount, decoderCount;
            fixed (uint* gpu = gpuUtilization)
            fixed (uint* decoder = decoderUtilization)
            {
                result = Read(cudaDevice, gpu, gpuUtilization.Length, decoder, decoderUtilization.Length,
                              out gpuCount, out decoderCount);
            }
            if (result != SamplerResult.Success) throw Failed("GetMetrics", cudaDevice, result, gpuCount);
            return new MetricCounts((int)gpuCount, (int)decoderCount);
        }

        /// <summary>
        /// As <see cref="TryGetMetrics(int, uint[], uint[], out MetricCounts, out SamplerResult)"/>,
        /// into any memory.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpuUtilization">Receives the new GPU utilization values.</param>
        /// <param name="decoderUtilization">Receives the new decoder utilization values.</param>
        /// <param name="counts">How many values were written to each span, also on failure.</param>
        /// <param name="result">The library's answer.</param>
        /// <returns>Whether the result is Success.</returns>
        /// <exception cref="GpuSamplerException">a fault of the library loaded (a count beyond the span)</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public unsafe bool TryGetMetrics(int cudaDevice, Span<uint> gpuUtilization, Span<uint> decoderUtilization,
                                         out MetricCounts counts, out SamplerResult result)
        {
            uint gpuCount, decoderCount;
            fixed (uint* gpu = gpuUtilization)
            fixed (uint* decoder = decoderUtilization)
            {
                result = Read(cudaDevice, gpu, gpuUtilization.Length, decoder, decoderUtilization.Length,
                              out gpuCount, out decoderCount);
            }
            counts = Counts(result, gpuCount, decoderCount);
            return result == SamplerResult.Success;
        }
#endif

        // One library call into the caller's memory; its counts are checked
        // against the room given before anything reads the values.
        unsafe SamplerResult Read(int cudaDevice, uint* gpu, int gpuRoom, uint* decoder, int decoderRoom,
                                  out uint gpuCount, out uint decoderCount)
        {
            lock (oneCallAtATime)
            {
                return ReadHeld(cudaDevice, gpu, gpuRoom, decoder, decoderRoom, out gpuCount, out decoderCount);
            }
        }

        // As Read, with oneCallAtATime held.
        unsafe SamplerResult ReadHeld(int cudaDevice, uint* gpu, int gpuRoom, uint* decoder, int decoderRoom,
                                      out uint gpuCount, out uint decoderCount)
        {
            IntPtr handle = OpenHandle();
            uint gpuWritten = NotWritten, decoderWritten = NotWritten;
            SamplerResult result = Native.GetMetricsBounded(handle, cudaDevice,
                gpu, (uint)gpuRoom, &gpuWritten, decoder, (uint)decoderRoom, &decoderWritten);
            // The finaliser must not release the sampler while the library uses it.
            GC.KeepAlive(sampler);
            // A failed call writes the GPU count only when its GPU values are
            // in place; a successful one writes both. (The library writes
            // the counts through their pointers, which the analyzer misses.)
#pragma warning disable CA1508
            bool gpuWrote = result == SamplerResult.Success || gpuWritten != NotWritten;
#pragma warning restore CA1508
            if (gpuWrote && gpuWritten > (uint)gpuRoom)
            {
                throw LibraryFault(cudaDevice, "GPU", gpuWritten, gpuRoom);
            }
            if (result == SamplerResult.Success && decoderWritten > (uint)decoderRoom)
            {
                throw LibraryFault(cudaDevice, "decoder", decoderWritten, decoderRoom);
            }
            gpuCount = gpuWritten;
            decoderCount = decoderWritten;
            return result;
        }

        static MetricCounts Counts(SamplerResult result, uint gpuCount, uint decoderCount)
        {
            if (result == SamplerResult.Success) return new MetricCounts((int)gpuCount, (int)decoderCount);
            return new MetricCounts(gpuCount == NotWritten ? 0 : (int)gpuCount, 0);
        }
    }
}
