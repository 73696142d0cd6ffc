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
// for .NET Framework and older runtimes uses DllImport (Interop/).
//
// The sampler's calls are split by concern: GpuSampler.Metrics.cs,
// GpuSampler.Samples.cs, GpuSampler.Drain.cs, GpuSampler.DriverStatus.cs.
#nullable enable
using System;
using System.Runtime.InteropServices;
using System.Threading;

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
    public sealed partial class GpuSampler : IDisposable
    {
        // A count the library never writes: shows whether a failed call wrote one.
        const uint NotWritten = uint.MaxValue;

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

        static GpuSamplerException LibraryFault(int cudaDevice, string what, uint count, int room)
        {
            string reported = count == NotWritten ? "left its " + what + " count unwritten"
                                                  : "reported " + count + " " + what + " values";
            return new GpuSamplerException(cudaDevice, "GetMetricsBounded for CUDA device " + cudaDevice
                + " " + reported + " for an array of " + room + ": a fault of the gpusampler"
                + " library loaded; no value past the array was read.", null);
        }
    }
}
