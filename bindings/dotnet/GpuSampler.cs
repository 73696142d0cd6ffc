// gpusampler for .NET. Hosts take it as the NuGet package GpuSampler, which
// carries the native library for win-x64 and linux-x64; the SDK puts it
// where the runtime finds it. The NVIDIA driver must be installed.
//
//   using var sampler = new GpuSampler();
//   var gpu = new uint[128];
//   var decoder = new uint[128];
//   MetricCounts counts = sampler.GetMetrics(0, gpu, decoder);
//   float memory = sampler.GetUsedMemoryPercent(0);
//
// On .NET 7 and later the calls are LibraryImport (marshalling generated at
// compile time, ready for trimming and NativeAOT); the netstandard2.0 build
// for .NET Framework and older runtimes uses DllImport.
#nullable enable
using System;
using System.Collections.Generic;
using System.Diagnostics.Tracing;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
#if NET7_0_OR_GREATER
using System.Buffers;
#endif

namespace GpuSampling
{
    /// <summary>
    /// A gpusampler sampler. Calls on one instance are serialised, so it may
    /// be shared between threads; Dispose may be called more than once, and a
    /// sampler never disposed of releases its native sampler when finalised.
    /// </summary>
    /// <remarks>
    /// <para>
    /// When only the decoder read of a metrics call fails, the GPU values are
    /// already in the caller's array and the library will not deliver them
    /// again: GetMetrics throws at once with their count in
    /// <see cref="GpuSamplerException.GpuCount"/>, and TryGetMetrics returns
    /// false with their count in <see cref="MetricCounts.Gpu"/>.
    /// </para>
    /// <para>
    /// The native library's lines (a device without a sampling type, a
    /// failed NVML call; an unknown ordinal writes none) go to the
    /// <see cref="Diagnostic"/> event and to <see cref="GpuSamplingEventSource"/>,
    /// never to standard output, unless <see cref="DiagnosticsToStandardOutput"/>
    /// asks for the library's old behaviour.
    /// </para>
    /// </remarks>
    public sealed class GpuSampler : IDisposable
    {
        // A count the library never writes: shows whether a failed call wrote one.
        const uint NotWritten = uint.MaxValue;
        // The drain reads into room for a whole ring of the driver's (about
        // 100 samples); more than a hundred rings in one drain means that the
        // library's cursor does not move.
        const int DrainRoom = 128;
        const int MostSamplesPerDrain = 10_000;

        readonly SamplerHandle sampler;
        // The one synchronisation of a call: it keeps calls one at a time and
        // Dispose out of them, so the raw handle is passed under it and the
        // SafeHandle is left to release and finalise.
        readonly object oneCallAtATime = new object();

        /// <summary>Creates a sampler, which reads the devices the CUDA driver counts.</summary>
        /// <exception cref="NvidiaDriverNotFoundException">the NVIDIA driver is missing</exception>
        /// <exception cref="DllNotFoundException">gpusampler's own library is missing</exception>
        /// <exception cref="GpuSamplerException">the library could not create a sampler (no memory for one)</exception>
        public GpuSampler()
        {
            Native.RequireDriver();
            sampler = Native.CreateSampler();
            if (sampler.IsInvalid)
            {
                throw new GpuSamplerException("CreateSampler returned no sampler: the library had no memory for one");
            }
            Native.RequireVersion();
            // The library's lines go to Diagnostic and the EventSource, never
            // to standard output.
            sampler.DiagnosticContext = GCHandle.ToIntPtr(GCHandle.Alloc(this, GCHandleType.Weak));
            Native.SetDiagnosticHandler(sampler.DangerousGetHandle(), Native.DiagnosticHandler,
                                        sampler.DiagnosticContext);
        }

        /// <summary>
        /// Each line of the library's diagnostics for this sampler (a device
        /// without decoder sampling, a failed NVML call), raised on the
        /// calling thread inside the call that wrote it; the same line also
        /// goes to <see cref="GpuSamplingEventSource"/>. A handler must not
        /// call this sampler (InvalidOperationException). Nothing reaches
        /// standard output unless <see cref="DiagnosticsToStandardOutput"/>
        /// asks for it.
        /// </summary>
        public event EventHandler<GpuSamplerDiagnosticEventArgs>? Diagnostic;

        /// <summary>
        /// Sends this sampler's diagnostic lines to the process's standard
        /// output (file descriptor 1), as the library did before it took a
        /// handler, instead of the Diagnostic event and the EventSource.
        /// </summary>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public void DiagnosticsToStandardOutput()
        {
            lock (oneCallAtATime)
            {
                Native.SetDiagnosticHandler(OpenHandle(), IntPtr.Zero, IntPtr.Zero);
                GC.KeepAlive(sampler);
            }
        }

        // Set while Diagnostic's handlers run: a call of theirs is refused.
        bool inDiagnostic;

        internal void RaiseDiagnostic(string line)
        {
            GpuSamplingEventSource.Log.Diagnostic(line);
            EventHandler<GpuSamplerDiagnosticEventArgs>? handlers = Diagnostic;
            if (handlers == null) return;
            inDiagnostic = true;
            try
            {
                handlers(this, new GpuSamplerDiagnosticEventArgs(line));
            }
            finally
            {
                inDiagnostic = false;
            }
        }

        /// <summary>The version of the gpusampler library loaded (1.1.0 or later).</summary>
        /// <exception cref="DllNotFoundException">gpusampler's own library is missing</exception>
        /// <exception cref="GpuSamplerException">the library is older than 1.1.0</exception>
        public static Version LibraryVersion
        {
            get
            {
                uint version = Native.RequireVersion();
                return new Version((int)(version / 10000), (int)(version / 100 % 100), (int)(version % 100));
            }
        }

        /// <summary>The number of CUDA devices the sampler found; their ordinals are 0 to DeviceCount - 1.</summary>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public int DeviceCount
        {
            get
            {
                lock (oneCallAtATime)
                {
                    SamplerResult result = Native.GetDeviceCount(OpenHandle(), out int count);
                    GC.KeepAlive(sampler);
                    // Only a null sampler fails, which OpenHandle rules out.
                    if (result != SamplerResult.Success)
                    {
                        throw new InvalidOperationException("GetDeviceCount answered " + result);
                    }
                    return count;
                }
            }
        }

        /// <summary>The PCI bus id by which the library finds the device in NVML, in CUDA's form ("0000:11:00.0").</summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <returns>The bus id.</returns>
        /// <exception cref="GpuSamplerException">the device is unknown</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public string GetBusId(int cudaDevice) => ReadText(cudaDevice, "GetDeviceBusId", BusIdRoom);

        /// <summary>NVML's UUID of the device ("GPU-" and hex digits): its stable name.</summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <returns>The UUID.</returns>
        /// <exception cref="GpuSamplerException">the device is unknown or NVML failed</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public string GetUuid(int cudaDevice) => ReadText(cudaDevice, "GetDeviceUuid", UuidRoom);

        /// <summary>The device's memory in bytes, from the same reading as GetUsedMemoryPercent.</summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <returns>Bytes in use and in all.</returns>
        /// <exception cref="GpuSamplerException">the device is unknown or NVML failed</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public MemoryBytes GetMemoryBytes(int cudaDevice)
        {
            SamplerResult result;
            ulong used, total;
            lock (oneCallAtATime)
            {
                result = Native.GetMemoryBytes(OpenHandle(), cudaDevice, out used, out total);
                GC.KeepAlive(sampler);
            }
            if (result != SamplerResult.Success) throw Failed("GetMemoryBytes", cudaDevice, result, NotWritten);
            return new MemoryBytes(used, total);
        }

        /// <summary>As <see cref="GetMemoryBytes(int)"/>, without throwing for the library's answer.</summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="memory">Bytes in use and in all; zeros on failure.</param>
        /// <returns>Whether the library answered Success.</returns>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public bool TryGetMemoryBytes(int cudaDevice, out MemoryBytes memory)
        {
            SamplerResult result;
            ulong used, total;
            lock (oneCallAtATime)
            {
                result = Native.GetMemoryBytes(OpenHandle(), cudaDevice, out used, out total);
                GC.KeepAlive(sampler);
            }
            memory = result == SamplerResult.Success ? new MemoryBytes(used, total) : default;
            return result == SamplerResult.Success;
        }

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

        const uint BusIdRoom = 32;
        const uint UuidRoom = 96;

        unsafe string ReadText(int cudaDevice, string call, uint room)
        {
            byte* text = stackalloc byte[(int)room];
            SamplerResult result;
            lock (oneCallAtATime)
            {
                IntPtr handle = OpenHandle();
                result = call == "GetDeviceBusId"
                    ? Native.GetDeviceBusId(handle, cudaDevice, text, room)
                    : Native.GetDeviceUuid(handle, cudaDevice, text, room);
                GC.KeepAlive(sampler);
            }
            if (result != SamplerResult.Success) throw Failed(call, cudaDevice, result, NotWritten);
            return Native.Utf8(text);
        }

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

        /// <summary>
        /// Says why CUDA shows no device, as the NVIDIA driver's modules
        /// answer (nvidia-smi asks them too), with the codes of cuInit and
        /// nvmlInit_v2: "the NVIDIA driver's libraries are installed but the
        /// driver is not running (NVML: Driver Not Loaded); cuInit 100,
        /// nvmlInit_v2 9", "no NVIDIA GPU was found (CUDA: no device); ...",
        /// "CUDA_VISIBLE_DEVICES hides every device; ...", or "the CUDA
        /// driver started; cuInit 0, ..." when CUDA has devices. When CUDA
        /// found no device, an UnknownCudaDevice exception's message ends
        /// with the same words.
        /// </summary>
        /// <returns>The reason and both codes.</returns>
        /// <exception cref="NvidiaDriverNotFoundException">the NVIDIA driver is missing</exception>
        public static string DriverStatus()
        {
            Native.RequireDriver();
            return Driver.Ask(out _);
        }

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

        /// <summary>The share of the device's memory in use, in percent.</summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <returns>The percentage, from 0 to 100.</returns>
        /// <exception cref="GpuSamplerException">the device is unknown or NVML failed</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public float GetUsedMemoryPercent(int cudaDevice)
        {
            SamplerResult result = ReadMemory(cudaDevice, out float percent);
            if (result != SamplerResult.Success)
            {
                throw Failed("GetUsedMemoryPercent", cudaDevice, result, NotWritten);
            }
            return percent;
        }

        /// <summary>
        /// As <see cref="GetUsedMemoryPercent(int)"/>, without throwing for
        /// the library's answer: for hosts that poll a device that may fail.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="percent">The percentage, from 0 to 100; 0 on failure.</param>
        /// <returns>Whether the library answered Success.</returns>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public bool TryGetUsedMemoryPercent(int cudaDevice, out float percent)
        {
            return TryGetUsedMemoryPercent(cudaDevice, out percent, out _);
        }

        /// <summary>
        /// As <see cref="TryGetUsedMemoryPercent(int, out float)"/>, with the
        /// library's answer.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="percent">The percentage, from 0 to 100; 0 on failure.</param>
        /// <param name="result">The library's answer.</param>
        /// <returns>Whether the result is Success.</returns>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public bool TryGetUsedMemoryPercent(int cudaDevice, out float percent, out SamplerResult result)
        {
            result = ReadMemory(cudaDevice, out percent);
            if (result == SamplerResult.Success) return true;
            percent = 0;
            return false;
        }

        /// <summary>Releases the native sampler; later calls throw ObjectDisposedException.</summary>
        public void Dispose()
        {
            lock (oneCallAtATime)
            {
                sampler.Dispose();
            }
        }

        SamplerResult ReadMemory(int cudaDevice, out float percent)
        {
            lock (oneCallAtATime)
            {
                IntPtr handle = OpenHandle();
                SamplerResult result = Native.GetUsedMemoryPercent(handle, cudaDevice, out percent);
                GC.KeepAlive(sampler);
                return result;
            }
        }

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

        IntPtr OpenHandle()
        {
            if (inDiagnostic)
            {
                throw new InvalidOperationException(
                    "a Diagnostic handler called its sampler: the library is inside the call that wrote the line");
            }
#if NET7_0_OR_GREATER
            ObjectDisposedException.ThrowIf(sampler.IsClosed, this);
#else
            if (sampler.IsClosed) throw new ObjectDisposedException(nameof(GpuSampler));
#endif
            return sampler.DangerousGetHandle();
        }

        static void RequireBuffer(object? buffer, string name)
        {
#if NET7_0_OR_GREATER
            ArgumentNullException.ThrowIfNull(buffer, name);
#else
            if (buffer == null) throw new ArgumentNullException(name);
#endif
        }

        // What the driver's modules answered, asked at the first unknown
        // ordinal and kept: later misses cost no driver call.
        sealed class DriverAnswer
        {
            internal DriverAnswer(string status, int cudaInit)
            {
                Status = status;
                CudaInit = cudaInit;
            }

            internal string Status { get; }
            internal int CudaInit { get; }
        }

        DriverAnswer? driverAnswer;

        GpuSamplerException Failed(string call, int cudaDevice, SamplerResult result, uint gpuCount)
        {
            // An unknown ordinal on a machine where CUDA found nothing says why.
            string? detail = null;
            if (result == SamplerResult.UnknownCudaDevice)
            {
                DriverAnswer? answer = Volatile.Read(ref driverAnswer);
                if (answer == null)
                {
                    string status = Driver.Ask(out int cudaInit);
                    answer = Interlocked.CompareExchange(ref driverAnswer, new DriverAnswer(status, cudaInit), null)
                             ?? driverAnswer!;
                }
                if (answer.CudaInit != 0) detail = "no CUDA device was found: " + answer.Status;
            }
            return new GpuSamplerException(call, cudaDevice, result,
                                           gpuCount == NotWritten ? (int?)null : (int)gpuCount, detail);
        }

        static MetricCounts Counts(SamplerResult result, uint gpuCount, uint decoderCount)
        {
            if (result == SamplerResult.Success) return new MetricCounts((int)gpuCount, (int)decoderCount);
            return new MetricCounts(gpuCount == NotWritten ? 0 : (int)gpuCount, 0);
        }

        static GpuSamplerException LibraryFault(int cudaDevice, string what, uint count, int room)
        {
            string reported = count == NotWritten ? "left its " + what + " count unwritten"
                                                  : "reported " + count + " " + what + " values";
            return new GpuSamplerException(cudaDevice, "GetMetricsBounded for CUDA device " + cudaDevice
                + " " + reported + " for an array of " + room + ": a fault of the gpusampler"
                + " library loaded; no value past the array was read.", null);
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
