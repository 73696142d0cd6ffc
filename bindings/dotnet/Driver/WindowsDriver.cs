using System;
using System.IO;
using System.Runtime.InteropServices;

namespace GpuSampling
{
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
