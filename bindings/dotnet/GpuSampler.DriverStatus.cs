using System;

namespace GpuSampling
{
    public sealed partial class GpuSampler
    {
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
    }
}
