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
using System.Runtime.InteropServices;
#if NET7_0_OR_GREATER
using System.Reflection;
#else
using System.IO;
#endif

namespace GpuSampling
{
    /// <summary>The library's result codes (SAMPLER_* in gpusampler.h).</summary>
    public enum SamplerResult
    {
        /// <summary>The figures were written.</summary>
        Success = 0,
        /// <summary>No such CUDA ordinal, or the CUDA driver gave no bus id for it.</summary>
        UnknownCudaDevice = 1,
        /// <summary>NVML is not initialised.</summary>
        NvmlUninitialized = 2,
        /// <summary>NVML did not accept the device's bus id.</summary>
        NvmlDeviceNotFound = 3,
        /// <summary>Any other failure of NVML, or memory ran out.</summary>
        Failure = 4,
        /// <summary>The device offers no GPU or no decoder utilization sampling.</summary>
        MetricNotSupported = 5,
    }

    /// <summary>How many values one GetMetrics call wrote to each array.</summary>
    public readonly struct MetricCounts
    {
        /// <summary>Counts of values written.</summary>
        /// <param name="gpu">Values written to the GPU utilization array.</param>
        /// <param name="decoder">Values written to the decoder utilization array.</param>
        public MetricCounts(int gpu, int decoder)
        {
            Gpu = gpu;
            Decoder = decoder;
        }

        /// <summary>Values written to the GPU utilization array.</summary>
        public int Gpu { get; }
        /// <summary>Values written to the decoder utilization array.</summary>
        public int Decoder { get; }
    }

    /// <summary>A call of the library that did not return Success.</summary>
    public class GpuSamplerException : Exception
    {
        /// <summary>A failure of the library with no call named: Result is Failure, CudaNum -1.</summary>
        public GpuSamplerException()
            : this("gpusampler failed")
        {
        }

        /// <summary>A failure of the library with no call named: Result is Failure, CudaNum -1.</summary>
        /// <param name="message">What failed.</param>
        public GpuSamplerException(string message)
            : this(message, null)
        {
        }

        /// <summary>A failure of the library with no call named: Result is Failure, CudaNum -1.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="innerException">The failure that caused it, or null.</param>
        public GpuSamplerException(string message, Exception? innerException)
            : base(message, innerException)
        {
            CudaNum = -1;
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
            : base(call + " for CUDA device " + cudaDevice + ": " + result
                   + " (" + (int)result + "), " + Meaning(result))
        {
            CudaNum = cudaDevice;
            Result = result;
            GpuCount = gpuCount;
        }

        /// <summary>The CUDA ordinal the call was about.</summary>
        public int CudaNum { get; }
        /// <summary>The library's answer.</summary>
        public SamplerResult Result { get; }
        /// <summary>
        /// How many values a failed GetMetrics wrote to the GPU array, or null
        /// when it wrote none. The library reads the GPU samples before the
        /// decoder's: when only the decoder read fails, those GPU values are
        /// in the caller's array and will not be delivered again.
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

    /// <summary>
    /// The NVIDIA driver's module could not be loaded. A DllNotFoundException,
    /// so that hosts that already catch that one keep working, but its message
    /// names the driver rather than gpusampler.
    /// </summary>
    public class NvidiaDriverNotFoundException : DllNotFoundException
    {
        /// <summary>The driver is missing; no module named.</summary>
        public NvidiaDriverNotFoundException()
            : this("The NVIDIA driver is missing.")
        {
        }

        /// <summary>The driver is missing; no module named.</summary>
        /// <param name="message">What is missing.</param>
        public NvidiaDriverNotFoundException(string message)
            : base(message)
        {
        }

        /// <summary>The driver is missing; no module named.</summary>
        /// <param name="message">What is missing.</param>
        /// <param name="innerException">The failure that caused it, or null.</param>
        public NvidiaDriverNotFoundException(string message, Exception? innerException)
            : base(message, innerException)
        {
        }

        /// <summary>The driver module <paramref name="module"/> did not load.</summary>
        /// <param name="module">The driver module's file name.</param>
        /// <param name="reason">The loader's reason.</param>
        public NvidiaDriverNotFoundException(string module, string reason)
            : base("The NVIDIA driver is missing: " + module + " could not be loaded ("
                   + reason + "). gpusampler needs the NVIDIA display driver; without"
                   + " a GPU, put the simulated driver's modules on the library search"
                   + " path (Linux) or beside the program (Windows).")
        {
            Module = module;
        }

        /// <summary>The driver module that was not found; null when none was named.</summary>
        public string? Module { get; }
    }

    /// <summary>The native sampler; DisposeSampler runs exactly once.</summary>
    internal sealed class SamplerHandle : SafeHandle
    {
        /// <summary>Made by the marshaller for the handle that CreateSampler returns.</summary>
        public SamplerHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid => handle == IntPtr.Zero;

        protected override bool ReleaseHandle()
        {
            Native.DisposeSampler(handle);
            return true;
        }
    }

    /// <summary>
    /// A gpusampler sampler. Calls on one instance are serialised, so it may
    /// be shared between threads; Dispose may be called more than once.
    /// </summary>
    /// <remarks>
    /// When only the decoder read of a metrics call fails, the GPU values are
    /// already in the caller's array and the library will not deliver them
    /// again: GetMetrics throws at once with their count in
    /// <see cref="GpuSamplerException.GpuCount"/>, and TryGetMetrics returns
    /// false with their count in <see cref="MetricCounts.Gpu"/>.
    /// </remarks>
    public sealed class GpuSampler : IDisposable
    {
        // A count the library never writes: shows whether a failed call wrote one.
        const uint NotWritten = uint.MaxValue;
        readonly SamplerHandle sampler;
        readonly object oneCallAtATime = new object();

        /// <summary>Creates a sampler, which reads the devices the CUDA driver counts.</summary>
        /// <exception cref="NvidiaDriverNotFoundException">the NVIDIA driver is missing</exception>
        /// <exception cref="DllNotFoundException">gpusampler's own library is missing</exception>
        /// <exception cref="OutOfMemoryException">the library had no memory for a sampler</exception>
        public GpuSampler()
        {
            Native.RequireDriver();
            sampler = Native.CreateSampler();
            if (sampler.IsInvalid)
            {
                throw new OutOfMemoryException("CreateSampler: no memory for a sampler");
            }
        }

        /// <summary>
        /// Writes the GPU and decoder utilization samples (percent, oldest
        /// first) that NVML took for the device since the previous call.
        /// Samples that do not fit wait for the next call: when a count comes
        /// back equal to its array's length, call again.
        /// </summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <param name="gpuUtilization">Receives the new GPU utilization values.</param>
        /// <param name="decoderUtilization">Receives the new decoder utilization values.</param>
        /// <returns>How many values were written to each array.</returns>
        /// <exception cref="GpuSamplerException">
        /// the device is unknown, lacks a sampling type (MetricNotSupported:
        /// its memory can still be read) or NVML failed; when only the
        /// decoder read failed, GpuCount says how many GPU values were
        /// written to the array
        /// </exception>
        /// <exception cref="InvalidOperationException">the library reported more values than the array holds</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public MetricCounts GetMetrics(int cudaDevice, uint[] gpuUtilization, uint[] decoderUtilization)
        {
            if (gpuUtilization == null) throw new ArgumentNullException(nameof(gpuUtilization));
            if (decoderUtilization == null) throw new ArgumentNullException(nameof(decoderUtilization));
            SamplerResult result = Read(cudaDevice, gpuUtilization, decoderUtilization,
                                        out uint gpuCount, out uint decoderCount);
            if (result != SamplerResult.Success)
            {
                int? gpuWritten = gpuCount == NotWritten ? (int?)null : (int)gpuCount;
                throw new GpuSamplerException("GetMetrics", cudaDevice, result, gpuWritten);
            }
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
        /// <exception cref="InvalidOperationException">the library reported more values than the array holds</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public bool TryGetMetrics(int cudaDevice, uint[] gpuUtilization, uint[] decoderUtilization,
                                  out MetricCounts counts, out SamplerResult result)
        {
            if (gpuUtilization == null) throw new ArgumentNullException(nameof(gpuUtilization));
            if (decoderUtilization == null) throw new ArgumentNullException(nameof(decoderUtilization));
            result = Read(cudaDevice, gpuUtilization, decoderUtilization,
                          out uint gpuCount, out uint decoderCount);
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
        /// <exception cref="InvalidOperationException">the library reported more values than the span holds</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public MetricCounts GetMetrics(int cudaDevice, Span<uint> gpuUtilization, Span<uint> decoderUtilization)
        {
            SamplerResult result = Read(cudaDevice, gpuUtilization, decoderUtilization,
                                        out uint gpuCount, out uint decoderCount);
            if (result != SamplerResult.Success)
            {
                int? gpuWritten = gpuCount == NotWritten ? null : (int)gpuCount;
                throw new GpuSamplerException("GetMetrics", cudaDevice, result, gpuWritten);
            }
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
        /// <exception cref="InvalidOperationException">the library reported more values than the span holds</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public bool TryGetMetrics(int cudaDevice, Span<uint> gpuUtilization, Span<uint> decoderUtilization,
                                  out MetricCounts counts, out SamplerResult result)
        {
            result = Read(cudaDevice, gpuUtilization, decoderUtilization,
                          out uint gpuCount, out uint decoderCount);
            counts = Counts(result, gpuCount, decoderCount);
            return result == SamplerResult.Success;
        }
#endif

        /// <summary>The share of the device's memory in use, in percent.</summary>
        /// <param name="cudaDevice">The device's CUDA ordinal, 0 for the first.</param>
        /// <returns>The percentage, from 0 to 100.</returns>
        /// <exception cref="GpuSamplerException">the device is unknown or NVML failed</exception>
        /// <exception cref="ObjectDisposedException">the sampler was disposed of</exception>
        public float GetUsedMemoryPercent(int cudaDevice)
        {
            float percent;
            SamplerResult result;
            lock (oneCallAtATime)
            {
                ThrowIfDisposed();
                result = Native.GetUsedMemoryPercent(sampler, cudaDevice, out percent);
            }
            if (result != SamplerResult.Success)
            {
                throw new GpuSamplerException("GetUsedMemoryPercent", cudaDevice, result);
            }
            return percent;
        }

        /// <summary>Releases the native sampler; later calls throw ObjectDisposedException.</summary>
        public void Dispose()
        {
            lock (oneCallAtATime)
            {
                sampler.Dispose();
            }
        }

        unsafe SamplerResult Read(int cudaDevice, uint[] gpuUtilization, uint[] decoderUtilization,
                                  out uint gpuCount, out uint decoderCount)
        {
            fixed (uint* gpu = gpuUtilization)
            fixed (uint* decoder = decoderUtilization)
            {
                return Read(cudaDevice, gpu, gpuUtilization.Length, decoder, decoderUtilization.Length,
                            out gpuCount, out decoderCount);
            }
        }

#if NET7_0_OR_GREATER
        unsafe SamplerResult Read(int cudaDevice, Span<uint> gpuUtilization, Span<uint> decoderUtilization,
                                  out uint gpuCount, out uint decoderCount)
        {
            fixed (uint* gpu = gpuUtilization)
            fixed (uint* decoder = decoderUtilization)
            {
                return Read(cudaDevice, gpu, gpuUtilization.Length, decoder, decoderUtilization.Length,
                            out gpuCount, out decoderCount);
            }
        }
#endif

        // One library call into the caller's memory; its counts are checked
        // against the room given before anything reads the values.
        unsafe SamplerResult Read(int cudaDevice, uint* gpu, int gpuRoom, uint* decoder, int decoderRoom,
                                  out uint gpuCount, out uint decoderCount)
        {
            uint gpuWritten = NotWritten, decoderWritten = NotWritten;
            SamplerResult result;
            lock (oneCallAtATime)
            {
                ThrowIfDisposed();
                result = Native.GetMetricsBounded(sampler, cudaDevice,
                    gpu, (uint)gpuRoom, &gpuWritten, decoder, (uint)decoderRoom, &decoderWritten);
            }
            // A failed call writes the GPU count only when its GPU values are
            // in place; a successful one writes both.
            bool gpuWrote = result == SamplerResult.Success || gpuWritten != NotWritten;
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

        static InvalidOperationException LibraryFault(int cudaDevice, string what, uint count, int room)
        {
            string reported = count == NotWritten ? "left its " + what + " count unwritten"
                                                  : "reported " + count + " " + what + " values";
            return new InvalidOperationException("GetMetricsBounded for CUDA device " + cudaDevice
                + " " + reported + " for an array of " + room + ": a fault of the gpusampler"
                + " library loaded; no value past the array was read.");
        }

        void ThrowIfDisposed()
        {
            if (sampler.IsClosed) throw new ObjectDisposedException(nameof(GpuSampler));
        }
    }

#if NET7_0_OR_GREATER
    // The library is imported as "gpusampler": the runtime finds gpusampler.dll
    // by that name, and on Linux the resolver loads libgpusampler.so.1, the
    // runtime file name, which the runtime's own probe does not try.
    static unsafe partial class Native
    {
        const string Library = "gpusampler";
        const string LinuxLibrary = "libgpusampler.so.1";
        static readonly object driverCheck = new object();
        static bool driverFound;

        static Native()
        {
            NativeLibrary.SetDllImportResolver(typeof(Native).Assembly, Resolve);
        }

        static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != Library || !OperatingSystem.IsLinux()) return IntPtr.Zero;
            return NativeLibrary.TryLoad(LinuxLibrary, assembly, searchPath, out IntPtr library)
                ? library : IntPtr.Zero;
        }

        internal static SamplerHandle CreateSampler()
        {
            try
            {
                return CreateSamplerImport();
            }
            catch (DllNotFoundException e)
            {
                string library = OperatingSystem.IsWindows() ? "gpusampler.dll" : LinuxLibrary;
                throw new DllNotFoundException("gpusampler's library " + library
                    + " could not be loaded: take it with the GpuSampler package, or put it"
                    + " beside the program or on the library search path.", e);
            }
        }

        [LibraryImport(Library, EntryPoint = "CreateSampler")]
        private static partial SamplerHandle CreateSamplerImport();

        [LibraryImport(Library)]
        internal static partial void DisposeSampler(IntPtr sampler);

        internal static SamplerResult GetMetricsBounded(SamplerHandle sampler, int cudaDevice,
            uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount)
        {
            return (SamplerResult)GetMetricsBoundedImport(sampler, cudaDevice,
                gpu, gpuRoom, gpuCount, decoder, decoderRoom, decoderCount);
        }

        [LibraryImport(Library, EntryPoint = "GetMetricsBounded")]
        private static partial int GetMetricsBoundedImport(SamplerHandle sampler, int cudaDevice,
            uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount);

        internal static SamplerResult GetUsedMemoryPercent(SamplerHandle sampler, int cudaDevice,
                                                           out float percent)
        {
            return (SamplerResult)GetUsedMemoryPercentImport(sampler, cudaDevice, out percent);
        }

        [LibraryImport(Library, EntryPoint = "GetUsedMemoryPercent")]
        private static partial int GetUsedMemoryPercentImport(SamplerHandle sampler, int cudaDevice,
                                                              out float percent);

        // The library binds the driver when it is loaded; without the driver
        // that load fails as if gpusampler itself were missing. Loading the
        // driver's modules first names the one that is missing. They are
        // looked for as the library's imports are: beside the program, then
        // by the system's search.
        internal static void RequireDriver()
        {
            lock (driverCheck)
            {
                if (driverFound) return;
                string[] modules = OperatingSystem.IsWindows()
                    ? new[] { "nvml.dll", "nvcuda.dll" }
                    : new[] { "libnvidia-ml.so.1", "libcuda.so.1" };
                foreach (string module in modules)
                {
                    string? reason = TryLoad(module);
                    if (reason != null) throw new NvidiaDriverNotFoundException(module, reason);
                }
                driverFound = true;
            }
        }

        static string? TryLoad(string module)
        {
            if (NativeLibrary.TryLoad(module, typeof(Native).Assembly, null, out IntPtr beside))
            {
                NativeLibrary.Free(beside);
                return null;
            }
            if (OperatingSystem.IsWindows())
            {
                // The system's own error code, as the netstandard2.0 build
                // gives it; under wine, .NET 8's failing NativeLibrary.Load
                // overflows the stack.
                IntPtr loaded = LoadLibraryW(module);
                if (loaded == IntPtr.Zero) return "error " + Marshal.GetLastPInvokeError();
                NativeLibrary.Free(loaded);
                return null;
            }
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

        [LibraryImport("kernel32.dll", StringMarshalling = StringMarshalling.Utf16, SetLastError = true)]
        private static partial IntPtr LoadLibraryW(string name);
    }
#else
    // The library under its runtime file name on each system (no development
    // link needed), and the system loader for the driver check. Each P/Invoke
    // binds at its first call, so only this system's names are ever loaded.
    static unsafe class Native
    {
        static readonly bool OnWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
        static readonly object driverCheck = new object();
        static bool driverFound;

        internal static SamplerHandle CreateSampler()
        {
            try
            {
                return OnWindows ? Windows.CreateSampler() : Linux.CreateSampler();
            }
            catch (DllNotFoundException e)
            {
                string library = OnWindows ? Windows.Library : Linux.Library;
                throw new DllNotFoundException("gpusampler's library " + library
                    + " could not be loaded: take it with the GpuSampler package, or put it"
                    + " beside the program or on the library search path.", e);
            }
        }

        internal static void DisposeSampler(IntPtr sampler)
        {
            if (OnWindows) Windows.DisposeSampler(sampler);
            else Linux.DisposeSampler(sampler);
        }

        internal static SamplerResult GetMetricsBounded(SamplerHandle sampler, int cudaDevice,
            uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount)
        {
            return (SamplerResult)(OnWindows
                ? Windows.GetMetricsBounded(sampler, cudaDevice, gpu, gpuRoom, gpuCount,
                                            decoder, decoderRoom, decoderCount)
                : Linux.GetMetricsBounded(sampler, cudaDevice, gpu, gpuRoom, gpuCount,
                                          decoder, decoderRoom, decoderCount));
        }

        internal static SamplerResult GetUsedMemoryPercent(SamplerHandle sampler, int cudaDevice,
                                                           out float percent)
        {
            return (SamplerResult)(OnWindows
                ? Windows.GetUsedMemoryPercent(sampler, cudaDevice, out percent)
                : Linux.GetUsedMemoryPercent(sampler, cudaDevice, out percent));
        }

        // The library binds the driver when it is loaded; without the driver
        // that load fails as if gpusampler itself were missing. Loading the
        // driver's modules first names the one that is missing.
        internal static void RequireDriver()
        {
            lock (driverCheck)
            {
                if (driverFound) return;
                string[] modules = OnWindows
                    ? new[] { "nvml.dll", "nvcuda.dll" }
                    : new[] { "libnvidia-ml.so.1", "libcuda.so.1" };
                foreach (string module in modules)
                {
                    string? reason = OnWindows ? Windows.TryLoad(module) : Linux.TryLoad(module);
                    if (reason != null) throw new NvidiaDriverNotFoundException(module, reason);
                }
                driverFound = true;
            }
        }

        static class Windows
        {
            internal const string Library = "gpusampler.dll";

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern SamplerHandle CreateSampler();

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern void DisposeSampler(IntPtr sampler);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern int GetMetricsBounded(SamplerHandle sampler, int cudaDevice,
                uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern int GetUsedMemoryPercent(SamplerHandle sampler, int cudaDevice,
                                                            out float percent);

            [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true, ExactSpelling = true)]
            static extern IntPtr LoadLibraryW(string name);

            [DllImport("kernel32.dll", ExactSpelling = true)]
            static extern bool FreeLibrary(IntPtr module);

            // Null when the module loads by name or beside this assembly (where
            // .NET looks for gpusampler.dll, whose imports are then found
            // beside it); else the reason.
            internal static string? TryLoad(string module)
            {
                IntPtr loaded = LoadLibraryW(module);
                int error = Marshal.GetLastWin32Error();
                if (loaded == IntPtr.Zero)
                {
                    string? beside = Path.GetDirectoryName(typeof(Native).Assembly.Location);
                    if (!string.IsNullOrEmpty(beside))
                    {
                        loaded = LoadLibraryW(Path.Combine(beside, module));
                    }
                }
                if (loaded == IntPtr.Zero) return "error " + error;
                FreeLibrary(loaded);
                return null;
            }
        }

        static class Linux
        {
            internal const string Library = "libgpusampler.so.1";

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern SamplerHandle CreateSampler();

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern void DisposeSampler(IntPtr sampler);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern int GetMetricsBounded(SamplerHandle sampler, int cudaDevice,
                uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern int GetUsedMemoryPercent(SamplerHandle sampler, int cudaDevice,
                                                            out float percent);

            const int RTLD_NOW = 2;

            // dlopen lives in libdl.so.2 on older glibc, in libc.so.6 since 2.34.
            [DllImport("libdl.so.2", EntryPoint = "dlopen")]
            static extern IntPtr DlOpenDl(string file, int mode);
            [DllImport("libdl.so.2", EntryPoint = "dlerror")]
            static extern IntPtr DlErrorDl();
            [DllImport("libdl.so.2", EntryPoint = "dlclose")]
            static extern int DlCloseDl(IntPtr module);
            [DllImport("libc.so.6", EntryPoint = "dlopen")]
            static extern IntPtr DlOpenC(string file, int mode);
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

            static string? TryLoad(string module, Func<string, int, IntPtr> open,
                                   Func<IntPtr> error, Func<IntPtr, int> close)
            {
                // Binds dlerror before dlopen fails: binding it afterwards
                // would clear the reason.
                error();
                IntPtr loaded = open(module, RTLD_NOW);
                if (loaded == IntPtr.Zero)
                {
                    IntPtr reason = error();
                    return reason == IntPtr.Zero ? "not found" : Marshal.PtrToStringAnsi(reason);
                }
                close(loaded);
                return null;
            }
        }
    }
#endif
}
