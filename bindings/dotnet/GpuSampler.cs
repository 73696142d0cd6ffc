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

// The library and the system's modules only from the package's folder and
// System32, never from the current folder.
[assembly: DefaultDllImportSearchPaths(DllImportSearchPath.AssemblyDirectory | DllImportSearchPath.System32)]

namespace GpuSampling
{
    /// <summary>The native sampler; DisposeSampler runs exactly once.</summary>
    internal sealed class SamplerHandle : SafeHandle
    {
        /// <summary>Made by the marshaller for the handle that CreateSampler returns.</summary>
        public SamplerHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid => handle == IntPtr.Zero;

        // The weak GCHandle of the GpuSampler that the library's lines go
        // to; freed once the native sampler is gone.
        internal IntPtr DiagnosticContext { get; set; }

        protected override bool ReleaseHandle()
        {
            Native.DisposeSampler(handle);
            if (DiagnosticContext != IntPtr.Zero) GCHandle.FromIntPtr(DiagnosticContext).Free();
            return true;
        }
    }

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

    // Why CUDA shows no device, asked of the driver's modules that the
    // library binds. Plain DllImport in every build: the calls pass and
    // return only integers and a pointer, which need no marshalling.
    static unsafe class Driver
    {
        const int CudaNoDevice = 100;
        const int NvmlDriverNotLoaded = 9;

        internal static string Ask(out int cudaInit)
        {
            bool windows = RuntimeInformation.IsOSPlatform(OSPlatform.Windows);
            cudaInit = windows ? CuInitWindows(0) : CuInitLinux(0);
            int nvmlInit = windows ? NvmlInitWindows() : NvmlInitLinux();
            int devices = -1;
            if (nvmlInit == 0)
            {
                uint count = 0;
                try
                {
                    if ((windows ? NvmlCountWindows(&count) : NvmlCountLinux(&count)) == 0) devices = (int)count;
                }
                catch (EntryPointNotFoundException)
                {
                    // A driver without the call: the count stays unknown.
                }
                // Undoes this init only; what it answers changes nothing here.
                _ = windows ? NvmlShutdownWindows() : NvmlShutdownLinux();
            }
            return Describe(cudaInit, nvmlInit, devices,
                            Environment.GetEnvironmentVariable("CUDA_VISIBLE_DEVICES") != null);
        }

        static string Describe(int cudaInit, int nvmlInit, int nvmlDevices, bool visibleDevicesSet)
        {
            string why;
            if (cudaInit == CudaNoDevice && visibleDevicesSet && nvmlInit == 0 && nvmlDevices > 0)
                why = "CUDA_VISIBLE_DEVICES hides every device";
            else if (nvmlInit == NvmlDriverNotLoaded)
                why = "the NVIDIA driver's libraries are installed but the driver is not running (NVML: Driver Not Loaded)";
            else if (cudaInit == CudaNoDevice)
                why = "no NVIDIA GPU was found (CUDA: no device)";
            else if (cudaInit != 0)
                why = "the CUDA driver did not start";
            else
                why = "the CUDA driver started";
            return why + "; cuInit " + cudaInit + ", nvmlInit_v2 " + nvmlInit;
        }

        [DllImport("libcuda.so.1", EntryPoint = "cuInit", ExactSpelling = true)]
        static extern int CuInitLinux(uint flags);
        [DllImport("libnvidia-ml.so.1", EntryPoint = "nvmlInit_v2", ExactSpelling = true)]
        static extern int NvmlInitLinux();
        [DllImport("libnvidia-ml.so.1", EntryPoint = "nvmlShutdown", ExactSpelling = true)]
        static extern int NvmlShutdownLinux();
        [DllImport("libnvidia-ml.so.1", EntryPoint = "nvmlDeviceGetCount_v2", ExactSpelling = true)]
        static extern int NvmlCountLinux(uint* count);
        [DllImport("nvcuda.dll", EntryPoint = "cuInit", ExactSpelling = true)]
        static extern int CuInitWindows(uint flags);
        [DllImport("nvml.dll", EntryPoint = "nvmlInit_v2", ExactSpelling = true)]
        static extern int NvmlInitWindows();
        [DllImport("nvml.dll", EntryPoint = "nvmlShutdown", ExactSpelling = true)]
        static extern int NvmlShutdownWindows();
        [DllImport("nvml.dll", EntryPoint = "nvmlDeviceGetCount_v2", ExactSpelling = true)]
        static extern int NvmlCountWindows(uint* count);
    }

    // The library binds the driver when it is loaded; without the driver
    // that load fails as if gpusampler itself were missing. Loading the
    // driver's modules first names the one that is missing.
    static partial class Native
    {
        // The name the runtime probes on every system: gpusampler.dll,
        // libgpusampler.so.
        const string Library = "gpusampler";
        static readonly object driverCheck = new object();
        static bool driverFound;

        internal static void RequireDriver()
        {
            lock (driverCheck)
            {
                if (driverFound) return;
                bool windows = RuntimeInformation.IsOSPlatform(OSPlatform.Windows);
                string[] modules = windows
                    ? new[] { "nvml.dll", "nvcuda.dll" }
                    : new[] { "libnvidia-ml.so.1", "libcuda.so.1" };
                foreach (string module in modules)
                {
                    string? reason = windows ? WindowsDriver.TryLoad(module) : TryLoadOnLinux(module);
                    if (reason != null) throw NvidiaDriverNotFoundException.ForModule(module, reason);
                }
                driverFound = true;
            }
        }

        internal static SamplerHandle CreateSampler()
        {
            try
            {
                return CreateSamplerImport();
            }
            catch (DllNotFoundException e)
            {
                string library = RuntimeInformation.IsOSPlatform(OSPlatform.Windows) ? "gpusampler.dll" : "libgpusampler.so";
                throw new DllNotFoundException("gpusampler's library " + library
                    + " could not be loaded: take it with the GpuSampler package, or put it"
                    + " beside the program or on the library search path.", e);
            }
        }

        internal static unsafe SamplerResult GetMetricsBounded(IntPtr sampler, int cudaDevice,
            uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount)
        {
            return (SamplerResult)GetMetricsBoundedImport(sampler, cudaDevice,
                gpu, gpuRoom, gpuCount, decoder, decoderRoom, decoderCount);
        }

        internal static SamplerResult GetUsedMemoryPercent(IntPtr sampler, int cudaDevice, out float percent)
        {
            return (SamplerResult)GetUsedMemoryPercentImport(sampler, cudaDevice, out percent);
        }

        // The library's SamplerStream.
        [StructLayout(LayoutKind.Sequential)]
        internal unsafe struct SamplerStream
        {
            internal GpuSample* Samples;
            internal uint Room;
            internal uint Count;
            internal int Result;
        }

        // The oldest library with every call this binding makes: 1.1.0.
        const uint VersionNeeded = 10100;
        static uint checkedVersion;

        // The loaded library's version, once it is known to be new enough.
        internal static uint RequireVersion()
        {
            if (checkedVersion != 0) return checkedVersion;
            uint version;
            try
            {
                version = GetLibraryVersionImport();
            }
            catch (EntryPointNotFoundException e)
            {
                throw new GpuSamplerException("gpusampler's library is version 1.0, which reports no version;"
                    + " this binding needs 1.1.0 or later: take the library of the same GpuSampler package.", e);
            }
            if (version < VersionNeeded)
            {
                throw new GpuSamplerException("gpusampler's library is version " + version / 10000 + "."
                    + version / 100 % 100 + "." + version % 100 + "; this binding needs 1.1.0 or later:"
                    + " take the library of the same GpuSampler package.");
            }
            checkedVersion = version;
            return version;
        }

        internal static unsafe SamplerResult GetSamplesBounded(IntPtr sampler, int cudaDevice,
            SamplerStream* gpu, SamplerStream* decoder)
        {
            return (SamplerResult)GetSamplesBoundedImport(sampler, cudaDevice, gpu, decoder);
        }

        internal static SamplerResult SetDiagnosticHandler(IntPtr sampler, IntPtr handler, IntPtr context)
        {
            return (SamplerResult)SetDiagnosticHandlerImport(sampler, handler, context);
        }

        internal static unsafe SamplerResult GetDeviceCount(IntPtr sampler, out int count)
        {
            int written = 0;
            SamplerResult result = (SamplerResult)GetDeviceCountImport(sampler, &written);
            count = written;
            return result;
        }

        internal static unsafe SamplerResult GetDeviceBusId(IntPtr sampler, int cudaDevice, byte* text, uint room)
        {
            return (SamplerResult)GetDeviceBusIdImport(sampler, cudaDevice, text, room);
        }

        internal static unsafe SamplerResult GetDeviceUuid(IntPtr sampler, int cudaDevice, byte* text, uint room)
        {
            return (SamplerResult)GetDeviceUuidImport(sampler, cudaDevice, text, room);
        }

        internal static unsafe SamplerResult GetMemoryBytes(IntPtr sampler, int cudaDevice,
                                                            out ulong used, out ulong total)
        {
            ulong usedBytes = 0, totalBytes = 0;
            SamplerResult result = (SamplerResult)GetMemoryBytesImport(sampler, cudaDevice, &usedBytes, &totalBytes);
            used = usedBytes;
            total = totalBytes;
            return result;
        }

        // A NUL-terminated UTF-8 text of the library's.
        internal static unsafe string Utf8(byte* text)
        {
            int length = 0;
            while (text[length] != 0) ++length;
            return Encoding.UTF8.GetString(text, length);
        }

        // Where the library's lines arrive: the sampler is found through its
        // weak GCHandle. Nothing may escape into the library's frames.
        static unsafe void OnDiagnostic(IntPtr context, byte* line)
        {
            try
            {
                string text = Utf8(line);
                if (GCHandle.FromIntPtr(context).Target is GpuSampler target)
                {
                    target.RaiseDiagnostic(text);
                }
                else
                {
                    GpuSamplingEventSource.Log.Diagnostic(text);
                }
            }
#pragma warning disable CA1031 // A handler's exception cannot cross the library's frames.
            catch (Exception)
#pragma warning restore CA1031
            {
            }
        }

#if NET7_0_OR_GREATER
        [UnmanagedCallersOnly(CallConvs = new[] { typeof(System.Runtime.CompilerServices.CallConvCdecl) })]
        static unsafe void OnDiagnosticUnmanaged(IntPtr context, byte* line) => OnDiagnostic(context, line);

        internal static unsafe readonly IntPtr DiagnosticHandler =
            (IntPtr)(delegate* unmanaged[Cdecl]<IntPtr, byte*, void>)&OnDiagnosticUnmanaged;
#else
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        unsafe delegate void DiagnosticCallback(IntPtr context, byte* line);

        // Kept for the process's life: the library holds its pointer.
        static readonly unsafe DiagnosticCallback diagnosticCallback = OnDiagnostic;

        internal static readonly IntPtr DiagnosticHandler = Marshal.GetFunctionPointerForDelegate(diagnosticCallback);
#endif

#if NET7_0_OR_GREATER
        [LibraryImport(Library, EntryPoint = "CreateSampler")]
        private static partial SamplerHandle CreateSamplerImport();

        [LibraryImport(Library)]
        internal static partial void DisposeSampler(IntPtr sampler);

        [LibraryImport(Library, EntryPoint = "GetMetricsBounded")]
        private static unsafe partial int GetMetricsBoundedImport(IntPtr sampler, int cudaDevice,
            uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount);

        [LibraryImport(Library, EntryPoint = "GetUsedMemoryPercent")]
        private static partial int GetUsedMemoryPercentImport(IntPtr sampler, int cudaDevice, out float percent);

        [LibraryImport(Library, EntryPoint = "GetLibraryVersion")]
        private static partial uint GetLibraryVersionImport();

        [LibraryImport(Library, EntryPoint = "GetSamplesBounded")]
        private static unsafe partial int GetSamplesBoundedImport(IntPtr sampler, int cudaDevice,
            SamplerStream* gpu, SamplerStream* decoder);

        [LibraryImport(Library, EntryPoint = "SetDiagnosticHandler")]
        private static partial int SetDiagnosticHandlerImport(IntPtr sampler, IntPtr handler, IntPtr context);

        [LibraryImport(Library, EntryPoint = "GetDeviceCount")]
        private static unsafe partial int GetDeviceCountImport(IntPtr sampler, int* count);

        [LibraryImport(Library, EntryPoint = "GetDeviceBusId")]
        private static unsafe partial int GetDeviceBusIdImport(IntPtr sampler, int cudaDevice, byte* text, uint room);

        [LibraryImport(Library, EntryPoint = "GetDeviceUuid")]
        private static unsafe partial int GetDeviceUuidImport(IntPtr sampler, int cudaDevice, byte* text, uint room);

        [LibraryImport(Library, EntryPoint = "GetMemoryBytes")]
        private static unsafe partial int GetMemoryBytesImport(IntPtr sampler, int cudaDevice,
            ulong* used, ulong* total);

        // Null when the module loads by name, else the loader's reason.
        static string? TryLoadOnLinux(string module)
        {
            try
            {
                NativeLibrary.Free(NativeLibrary.Load(module));
                return null;
            }
            catch (DllNotFoundException e)
            {
                // The runtime's advice, then the loader's own reason on the
                // last line: the reason alone.
                string reason = e.Message.Trim();
                return reason.Substring(reason.LastIndexOf('\n') + 1).Trim();
            }
        }
#else
        [DllImport(Library, EntryPoint = "CreateSampler", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern SamplerHandle CreateSamplerImport();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void DisposeSampler(IntPtr sampler);

        [DllImport(Library, EntryPoint = "GetMetricsBounded", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetMetricsBoundedImport(IntPtr sampler, int cudaDevice,
            uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount);

        [DllImport(Library, EntryPoint = "GetUsedMemoryPercent", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int GetUsedMemoryPercentImport(IntPtr sampler, int cudaDevice, out float percent);

        [DllImport(Library, EntryPoint = "GetLibraryVersion", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern uint GetLibraryVersionImport();

        [DllImport(Library, EntryPoint = "GetSamplesBounded", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetSamplesBoundedImport(IntPtr sampler, int cudaDevice,
            SamplerStream* gpu, SamplerStream* decoder);

        [DllImport(Library, EntryPoint = "SetDiagnosticHandler", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int SetDiagnosticHandlerImport(IntPtr sampler, IntPtr handler, IntPtr context);

        [DllImport(Library, EntryPoint = "GetDeviceCount", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetDeviceCountImport(IntPtr sampler, int* count);

        [DllImport(Library, EntryPoint = "GetDeviceBusId", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetDeviceBusIdImport(IntPtr sampler, int cudaDevice, byte* text, uint room);

        [DllImport(Library, EntryPoint = "GetDeviceUuid", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetDeviceUuidImport(IntPtr sampler, int cudaDevice, byte* text, uint room);

        [DllImport(Library, EntryPoint = "GetMemoryBytes", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetMemoryBytesImport(IntPtr sampler, int cudaDevice, ulong* used, ulong* total);

        static string? TryLoadOnLinux(string module) => Dl.TryLoad(module);

        // The system loader, for the driver check on Linux.
        static class Dl
        {
            const int RTLD_NOW = 2;

            // dlopen lives in libdl.so.2 on older glibc, in libc.so.6 since 2.34.
            // The file name goes as NUL-terminated UTF-8 bytes, as dlopen
            // reads it: no string marshalling.
            [DllImport("libdl.so.2", EntryPoint = "dlopen")]
            static extern IntPtr DlOpenDl(byte[] file, int mode);
            [DllImport("libdl.so.2", EntryPoint = "dlerror")]
            static extern IntPtr DlErrorDl();
            [DllImport("libdl.so.2", EntryPoint = "dlclose")]
            static extern int DlCloseDl(IntPtr module);
            [DllImport("libc.so.6", EntryPoint = "dlopen")]
            static extern IntPtr DlOpenC(byte[] file, int mode);
            [DllImport("libc.so.6", EntryPoint = "dlerror")]
            static extern IntPtr DlErrorC();
            [DllImport("libc.so.6", EntryPoint = "dlclose")]
            static extern int DlCloseC(IntPtr module);

            // Null when the module loads by name, else the loader's reason.
            internal static string? TryLoad(string module)
            {
                try
                {
                    return TryLoad(module, DlOpenDl, DlErrorDl, DlCloseDl);
                }
                catch (DllNotFoundException)
                {
                    return TryLoad(module, DlOpenC, DlErrorC, DlCloseC);
                }
            }

            static string? TryLoad(string module, Func<byte[], int, IntPtr> open,
                                   Func<IntPtr> error, Func<IntPtr, int> close)
            {
                // Binds dlerror before dlopen fails: binding it afterwards
                // would clear the reason.
                error();
                IntPtr loaded = open(Encoding.UTF8.GetBytes(module + "\0"), RTLD_NOW);
                if (loaded == IntPtr.Zero)
                {
                    IntPtr reason = error();
                    return reason == IntPtr.Zero ? "not found" : Marshal.PtrToStringAnsi(reason);
                }
                close(loaded);
                return null;
            }
        }
#endif
    }

    // The driver's modules on Windows, where the driver puts them: System32,
    // and the NVSMI folder of older drivers; and beside the program, where
    // the simulated driver goes. Never the current folder. A module found
    // outside System32 stays loaded, so that gpusampler.dll's import binds
    // to it rather than search again.
    static unsafe partial class WindowsDriver
    {
        const uint LoadWithAlteredSearchPath = 0x8;
        const uint LoadLibrarySearchSystem32 = 0x800;

        // Null when the module loads, else the reason.
        internal static string? TryLoad(string module)
        {
            IntPtr loaded = LoadLibraryEx(module, LoadLibrarySearchSystem32);
            if (loaded != IntPtr.Zero)
            {
                FreeLibrary(loaded);
                return null;
            }
            int error = Marshal.GetLastWin32Error();
            string programFiles = Environment.GetFolderPath(Environment.SpecialFolder.ProgramFiles);
            string[] folders =
            {
                AppContext.BaseDirectory,
                Path.Combine(programFiles, "NVIDIA Corporation", "NVSMI"),
            };
            foreach (string folder in folders)
            {
                if (folder.Length == 0) continue;
                string path = Path.Combine(folder, module);
                if (!File.Exists(path)) continue;
                if (LoadLibraryEx(path, LoadWithAlteredSearchPath) != IntPtr.Zero) return null;
                error = Marshal.GetLastWin32Error();
            }
            return "error " + error + "; looked in System32, beside the program and in NVSMI";
        }

        static IntPtr LoadLibraryEx(string file, uint flags)
        {
            fixed (char* name = file)
            {
                return LoadLibraryExW(name, IntPtr.Zero, flags);
            }
        }

#if NET7_0_OR_GREATER
        [LibraryImport("kernel32.dll", SetLastError = true)]
        private static partial IntPtr LoadLibraryExW(char* name, IntPtr file, uint flags);

        [LibraryImport("kernel32.dll")]
        [return: MarshalAs(UnmanagedType.Bool)]
        private static partial bool FreeLibrary(IntPtr module);
#else
        [DllImport("kernel32.dll", ExactSpelling = true, SetLastError = true)]
        static extern IntPtr LoadLibraryExW(char* name, IntPtr file, uint flags);

        [DllImport("kernel32.dll", ExactSpelling = true)]
        static extern bool FreeLibrary(IntPtr module);
#endif
    }
}
