// gpusampler for .NET: add this one file to a project (or reference
// GpuSampler.csproj beside it). It needs gpusampler.dll (Windows) or
// libgpusampler.so.1 (Linux) beside the program or on the library search
// path, and the NVIDIA driver. C# 7, so that mono's mcs builds it too.
//
//   using (var sampler = new GpuSampler())
//   {
//       var gpu = new uint[128];
//       var decoder = new uint[128];
//       MetricCounts counts = sampler.GetMetrics(0, gpu, decoder);
//       float memory = sampler.GetUsedMemoryPercent(0);
//   }
//
// Failures throw GpuSamplerException, which carries the library's result
// code (and, when only the decoder read failed, the count of GPU values
// written); a missing NVIDIA driver throws NvidiaDriverNotFoundException.
using System;
using System.IO;
using System.Runtime.InteropServices;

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
    public struct MetricCounts
    {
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
        public GpuSamplerException(string call, int cudaNum, SamplerResult result)
            : this(call, cudaNum, result, null)
        {
        }

        public GpuSamplerException(string call, int cudaNum, SamplerResult result, int? gpuCount)
            : base(call + " for CUDA device " + cudaNum + ": " + result
                   + " (" + (int)result + "), " + Meaning(result))
        {
            CudaNum = cudaNum;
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
        public NvidiaDriverNotFoundException(string module, string reason)
            : base("The NVIDIA driver is missing: " + module + " could not be loaded ("
                   + reason + "). gpusampler needs the NVIDIA display driver; without"
                   + " a GPU, put the simulated driver's modules on the library search"
                   + " path (Linux) or beside the program (Windows).")
        {
            Module = module;
        }

        /// <summary>The driver module that was not found.</summary>
        public string Module { get; }
    }

    /// <summary>The native sampler; DisposeSampler runs exactly once.</summary>
    public sealed class SamplerHandle : SafeHandle
    {
        // The marshaller makes the handle that CreateSampler returns.
        SamplerHandle() : base(IntPtr.Zero, true) { }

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
    public sealed class GpuSampler : IDisposable
    {
        // A count the library never writes: shows whether a failed call wrote one.
        const uint NotWritten = uint.MaxValue;
        readonly SamplerHandle sampler;
        readonly object oneCallAtATime = new object();

        /// <exception cref="NvidiaDriverNotFoundException">the NVIDIA driver is missing</exception>
        /// <exception cref="DllNotFoundException">gpusampler's own library is missing</exception>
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
        /// <exception cref="GpuSamplerException">
        /// the device is unknown, lacks a sampling type (MetricNotSupported:
        /// its memory can still be read) or NVML failed; when only the
        /// decoder read failed, GpuCount says how many GPU values were
        /// written to the array
        /// </exception>
        public MetricCounts GetMetrics(int cudaNum, uint[] gpuUtilization, uint[] decoderUtilization)
        {
            if (gpuUtilization == null) throw new ArgumentNullException(nameof(gpuUtilization));
            if (decoderUtilization == null) throw new ArgumentNullException(nameof(decoderUtilization));
            uint gpuCount = NotWritten, decoderCount = NotWritten;
            SamplerResult result;
            lock (oneCallAtATime)
            {
                ThrowIfDisposed();
                result = Native.GetMetricsBounded(sampler, cudaNum,
                    gpuUtilization, (uint)gpuUtilization.Length, ref gpuCount,
                    decoderUtilization, (uint)decoderUtilization.Length, ref decoderCount);
            }
            if (result != SamplerResult.Success)
            {
                int? gpuWritten = gpuCount == NotWritten ? (int?)null : (int)gpuCount;
                throw new GpuSamplerException("GetMetrics", cudaNum, result, gpuWritten);
            }
            return new MetricCounts((int)gpuCount, (int)decoderCount);
        }

        /// <summary>The share of the device's memory in use, in percent.</summary>
        /// <exception cref="GpuSamplerException">the device is unknown or NVML failed</exception>
        public float GetUsedMemoryPercent(int cudaNum)
        {
            float percent;
            SamplerResult result;
            lock (oneCallAtATime)
            {
                ThrowIfDisposed();
                result = Native.GetUsedMemoryPercent(sampler, cudaNum, out percent);
            }
            if (result != SamplerResult.Success)
            {
                throw new GpuSamplerException("GetUsedMemoryPercent", cudaNum, result);
            }
            return percent;
        }

        public void Dispose()
        {
            lock (oneCallAtATime)
            {
                sampler.Dispose();
            }
        }

        void ThrowIfDisposed()
        {
            if (sampler.IsClosed) throw new ObjectDisposedException(nameof(GpuSampler));
        }
    }

    // The library under its runtime file name on each system (no development
    // link needed), and the system loader for the driver check. Each P/Invoke
    // binds at its first call, so only this system's names are ever loaded.
    static class Native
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
                    + " could not be loaded: put it beside the program or on the"
                    + " library search path.", e);
            }
        }

        internal static void DisposeSampler(IntPtr sampler)
        {
            if (OnWindows) Windows.DisposeSampler(sampler);
            else Linux.DisposeSampler(sampler);
        }

        internal static SamplerResult GetMetricsBounded(SamplerHandle sampler, int cudaNum,
            uint[] gpu, uint gpuRoom, ref uint gpuCount,
            uint[] decoder, uint decoderRoom, ref uint decoderCount)
        {
            return (SamplerResult)(OnWindows
                ? Windows.GetMetricsBounded(sampler, cudaNum, gpu, gpuRoom, ref gpuCount,
                                            decoder, decoderRoom, ref decoderCount)
                : Linux.GetMetricsBounded(sampler, cudaNum, gpu, gpuRoom, ref gpuCount,
                                          decoder, decoderRoom, ref decoderCount));
        }

        internal static SamplerResult GetUsedMemoryPercent(SamplerHandle sampler, int cudaNum,
                                                           out float percent)
        {
            return (SamplerResult)(OnWindows
                ? Windows.GetUsedMemoryPercent(sampler, cudaNum, out percent)
                : Linux.GetUsedMemoryPercent(sampler, cudaNum, out percent));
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
                    string reason = OnWindows ? Windows.TryLoad(module) : Linux.TryLoad(module);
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
            internal static extern int GetMetricsBounded(SamplerHandle sampler, int cudaNum,
                [Out] uint[] gpu, uint gpuRoom, ref uint gpuCount,
                [Out] uint[] decoder, uint decoderRoom, ref uint decoderCount);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern int GetUsedMemoryPercent(SamplerHandle sampler, int cudaNum,
                                                            out float percent);

            [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true, ExactSpelling = true)]
            static extern IntPtr LoadLibraryW(string name);

            [DllImport("kernel32.dll", ExactSpelling = true)]
            static extern bool FreeLibrary(IntPtr module);

            // Null when the module loads by name or beside this assembly (where
            // .NET looks for gpusampler.dll, whose imports are then found
            // beside it); else the reason.
            internal static string TryLoad(string module)
            {
                IntPtr loaded = LoadLibraryW(module);
                int error = Marshal.GetLastWin32Error();
                if (loaded == IntPtr.Zero)
                {
                    string beside = typeof(Native).Assembly.Location;
                    if (!string.IsNullOrEmpty(beside))
                    {
                        loaded = LoadLibraryW(Path.Combine(Path.GetDirectoryName(beside), module));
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
            internal static extern int GetMetricsBounded(SamplerHandle sampler, int cudaNum,
                [Out] uint[] gpu, uint gpuRoom, ref uint gpuCount,
                [Out] uint[] decoder, uint decoderRoom, ref uint decoderCount);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
            internal static extern int GetUsedMemoryPercent(SamplerHandle sampler, int cudaNum,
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
            internal static string TryLoad(string module)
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

            static string TryLoad(string module, Func<string, int, IntPtr> open,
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
}
