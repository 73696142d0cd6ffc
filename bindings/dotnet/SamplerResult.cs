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
}
