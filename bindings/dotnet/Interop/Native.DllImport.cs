using System;
using System.Runtime.InteropServices;

namespace GpuSampling
{
    // netstandard2.0, for .NET Framework and older runtimes.
    static partial class Native
    {
        [DllImport(Library, EntryPoint = "CreateSampler", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern SamplerHandle CreateSamplerImport();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        internal static extern void DisposeSampler(IntPtr sampler);

        [DllImport(Library, EntryPoint = "GetMetricsBounded", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetMetricsBoundedImport(IntPtr sampler, int cudaDevice,
            uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount);

        [DllImport(Library, EntryPoint = "GetUsedMemoryPercent", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int GetUsedMemoryPercentImport(IntPtr sampler, int cudaDevice, out float percent);

        [DllImport(Library, EntryPoint = "GetLibraryVersion", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern uint GetLibraryVersionImport();

        [DllImport(Library, EntryPoint = "GetSamplesBounded", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetSamplesBoundedImport(IntPtr sampler, int cudaDevice,
            SamplerStream* gpu, SamplerStream* decoder);

        [DllImport(Library, EntryPoint = "SetDiagnosticHandler", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern int SetDiagnosticHandlerImport(IntPtr sampler, IntPtr handler, IntPtr context);

        [DllImport(Library, EntryPoint = "GetDeviceCount", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetDeviceCountImport(IntPtr sampler, int* count);

        [DllImport(Library, EntryPoint = "GetDeviceBusId", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetDeviceBusIdImport(IntPtr sampler, int cudaDevice, byte* text, uint room);

        [DllImport(Library, EntryPoint = "GetDeviceUuid", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetDeviceUuidImport(IntPtr sampler, int cudaDevice, byte* text, uint room);

        [DllImport(Library, EntryPoint = "GetMemoryBytes", CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern unsafe int GetMemoryBytesImport(IntPtr sampler, int cudaDevice, ulong* used, ulong* total);
    }
}
