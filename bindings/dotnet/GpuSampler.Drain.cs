using System;
using System.Collections.Generic;
#if NET7_0_OR_GREATER
using System.Buffers;
#endif

namespace GpuSampling
{
    public sealed partial class GpuSampler
    {
        // The drain reads into room for a whole ring of the driver's (about
        // 100 samples); more than a hundred rings in one drain means that the
        // library's cursor does not move.
        const int DrainRoom = 128;
        const int MostSamplesPerDrain = 10_000;

#if NET7_0_OR_GREATER
        /// <summary>
        /// As <see cref="DrainMetrics(int, List{uint}, List{uint})"/>, into
        /// any growing buffer: the values are written to each writer and
        /// advanced over.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpuUtilization">Receives every new GPU utilization value.</param>
        /// <param name="decoderUtilization">Receives every new decoder utilization value.</param>
        /// <returns>How many values were added to each writer.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="gpuUtilization"/> or <paramref name="decoderUtilization"/> is null</exception>
        /// <exception cref="GpuSamplerException">as for the list overload</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public MetricCounts DrainMetrics(int cudaDevice, IBufferWriter<uint> gpuUtilization,
                                         IBufferWriter<uint> decoderUtilization)
        {
            RequireBuffer(gpuUtilization, nameof(gpuUtilization));
            RequireBuffer(decoderUtilization, nameof(decoderUtilization));
            var gpu = new WriterSink(gpuUtilization);
            var decoder = new WriterSink(decoderUtilization);
            return Drain(cudaDevice, ref gpu, ref decoder);
        }
#endif

        /// <summary>
        /// Adds every GPU and decoder utilization sample (percent, oldest
        /// first) that NVML took for the device since the previous call to the
        /// end of the lists: the library is read again while a read comes back
        /// full, so nothing waits for the next call. At most 10,000 values a
        /// call, as in the Python binding; more means that the library's
        /// cursor does not move.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpuUtilization">Receives every new GPU utilization value.</param>
        /// <param name="decoderUtilization">Receives every new decoder utilization value.</param>
        /// <returns>How many values were added to each list.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="gpuUtilization"/> or <paramref name="decoderUtilization"/> is null</exception>
        /// <exception cref="GpuSamplerException">
        /// as for GetMetrics; what the drain delivered before the failure
        /// stays in the lists, and GpuCount says how many GPU values it
        /// added (null for none). Also a fault of the library: a cursor that
        /// does not move (more than 10,000 values).
        /// </exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        [System.Diagnostics.CodeAnalysis.SuppressMessage("Design", "CA1002",
            Justification = "The growing buffer a host holds; Collection<T> has no AddRange and no capacity.")]
        public MetricCounts DrainMetrics(int cudaDevice, List<uint> gpuUtilization, List<uint> decoderUtilization)
        {
            RequireBuffer(gpuUtilization, nameof(gpuUtilization));
            RequireBuffer(decoderUtilization, nameof(decoderUtilization));
            var gpu = new ListSink(gpuUtilization);
            var decoder = new ListSink(decoderUtilization);
            return Drain(cudaDevice, ref gpu, ref decoder);
        }

        // Reads until neither array comes back full, under one hold of the
        // lock, so that no other call takes samples from between the reads.
        // Only values that the library counted as written are read from the
        // stack buffers, so they need no zeroing.
#if NET7_0_OR_GREATER
        [System.Runtime.CompilerServices.SkipLocalsInit]
#endif
        unsafe MetricCounts Drain<TSink>(int cudaDevice, ref TSink gpuSink, ref TSink decoderSink)
            where TSink : struct, ISampleSink
        {
            uint* gpu = stackalloc uint[DrainRoom];
            uint* decoder = stackalloc uint[DrainRoom];
            int gpuAdded = 0, decoderAdded = 0;
            lock (oneCallAtATime)
            {
                for (int read = 0; read <= MostSamplesPerDrain / DrainRoom; ++read)
                {
                    SamplerResult result = ReadHeld(cudaDevice, gpu, DrainRoom, decoder, DrainRoom,
                                                    out uint gpuCount, out uint decoderCount);
                    if (result != SamplerResult.Success)
                    {
                        if (gpuCount != NotWritten)
                        {
                            gpuSink.Append(gpu, (int)gpuCount);
                            gpuAdded += (int)gpuCount;
                        }
                        throw Failed("DrainMetrics", cudaDevice, result,
                                     gpuAdded == 0 ? NotWritten : (uint)gpuAdded);
                    }
                    gpuSink.Append(gpu, (int)gpuCount);
                    decoderSink.Append(decoder, (int)decoderCount);
                    gpuAdded += (int)gpuCount;
                    decoderAdded += (int)decoderCount;
                    if (gpuCount < DrainRoom && decoderCount < DrainRoom)
                    {
                        return new MetricCounts(gpuAdded, decoderAdded);
                    }
                }
            }
            throw new GpuSamplerException(cudaDevice, "DrainMetrics for CUDA device " + cudaDevice
                + ": a fault of the gpusampler library loaded: it still filled the arrays after "
                + (gpuAdded + decoderAdded) + " values (its cursor does not move); what it gave is in"
                + " the buffers.", gpuAdded);
        }
    }

    // Where a drain puts the values of each read.
    internal interface ISampleSink
    {
        unsafe void Append(uint* values, int count);
    }

    internal readonly struct ListSink : ISampleSink
    {
        readonly List<uint> list;

        internal ListSink(List<uint> list) => this.list = list;

        public unsafe void Append(uint* values, int count)
        {
#if NET8_0_OR_GREATER
            list.AddRange(new ReadOnlySpan<uint>(values, count));
#else
            for (int i = 0; i < count; ++i) list.Add(values[i]);
#endif
        }
    }

#if NET7_0_OR_GREATER
    internal readonly struct WriterSink : ISampleSink
    {
        readonly IBufferWriter<uint> writer;

        internal WriterSink(IBufferWriter<uint> writer) => this.writer = writer;

        public unsafe void Append(uint* values, int count)
        {
            // ArrayBufferWriter grows even for GetSpan(0).
            if (count == 0) return;
            new ReadOnlySpan<uint>(values, count).CopyTo(writer.GetSpan(count));
            writer.Advance(count);
        }
    }
#endif
}
