using System;
using System.Runtime.InteropServices;

namespace GpuSampling
{
    // .NET 7 and later: marshalling generated at compile time, ready for
    // trimming and NativeAOT.
    static partial class Native
    {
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
    }
}
