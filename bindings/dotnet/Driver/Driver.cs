using System;
using System.Runtime.InteropServices;

namespace GpuSampling
{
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
}
