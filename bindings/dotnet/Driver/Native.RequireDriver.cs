using System;
using System.Runtime.InteropServices;
using System.Text;

namespace GpuSampling
{
    // The library binds the driver when it is loaded; without the driver
    // that load fails as if gpusampler itself were missing. Loading the
    // driver's modules first names the one that is missing.
    static partial class Native
    {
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

#if NET7_0_OR_GREATER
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
}
