using System;

namespace GpuSampling
{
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

        /// <summary>The driver module that was not found; null when none was named.</summary>
        public string? Module { get; private set; }

        // The driver module that did not load, and the loader's reason.
        internal static NvidiaDriverNotFoundException ForModule(string module, string reason)
        {
            return new NvidiaDriverNotFoundException(
                "The NVIDIA driver is missing: " + module + " could not be loaded ("
                + reason + "). gpusampler needs the NVIDIA display driver; without"
                + " a GPU, put the simulated driver's modules on the library search"
                + " path (Linux) or beside the program (Windows).")
            {
                Module = module,
            };
        }
    }
}
