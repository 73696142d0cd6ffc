using System;
using System.Runtime.InteropServices;
using System.Text;

// The library and the system's modules only from the package's folder and
// System32, never from the current folder.
[assembly: DefaultDllImportSearchPaths(DllImportSearchPath.AssemblyDirectory | DllImportSearchPath.System32)]

namespace GpuSampling
{
    // The calls into gpusampler's library, with the imports of each target
    // in Native.LibraryImport.cs and Native.DllImport.cs.
    static partial class Native
    {
        // The name the runtime probes on every system: gpusampler.dll,
        // libgpusampler.so.
        const string Library = "gpusampler";

        internal static SamplerHandle CreateSampler()
        {
            try
            {
                return CreateSamplerImport();
            }
            catch (DllNotFoundException e)
            {
                string library = RuntimeInformation.IsOSPlatform(OSPlatform.Windows) ? "gpusampler.dll" : "libgpusampler.so";
                throw new DllNotFoundException("gpusampler's library " + library
                    + " could not be loaded: take it with the GpuSampler package, or put it"
                    + " beside the program or on the library search path.", e);
            }
        }

        internal static unsafe SamplerResult GetMetricsBounded(IntPtr sampler, int cudaDevice,
            uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount)
        {
            return (SamplerResult)GetMetricsBoundedImport(sampler, cudaDevice,
                gpu, gpuRoom, gpuCount, decoder, decoderRoom, decoderCount);
        }

        internal static SamplerResult GetUsedMemoryPercent(IntPtr sampler, int cudaDevice, out float percent)
        {
            return (SamplerResult)GetUsedMemoryPercentImport(sampler, cudaDevice, out percent);
        }

        // The library's SamplerStream.
        [StructLayout(LayoutKind.Sequential)]
        internal unsafe struct SamplerStream
        {
            internal GpuSample* Samples;
            internal uint Room;
            internal uint Count;
            internal int Result;
        }

        // The oldest library with every call this binding makes: 1.1.0.
        const uint VersionNeeded = 10100;
        static uint checkedVersion;

        // The loaded library's version, once it is known to be new enough.
        internal static uint RequireVersion()
        {
            if (checkedVersion != 0) return checkedVersion;
            uint version;
            try
            {
                version = GetLibraryVersionImport();
            }
            catch (EntryPointNotFoundException e)
            {
                throw new GpuSamplerException("gpusampler's library is version 1.0, which reports no version;"
                    + " this binding needs 1.1.0 or later: take the library of the same GpuSampler package.", e);
            }
            if (version < VersionNeeded)
            {
                throw new GpuSamplerException("gpusampler's library is version " + version / 10000 + "."
                    + version / 100 % 100 + "." + version % 100 + "; this binding needs 1.1.0 or later:"
                    + " take the library of the same GpuSampler package.");
            }
            checkedVersion = version;
            return version;
        }

        internal static unsafe SamplerResult GetSamplesBounded(IntPtr sampler, int cudaDevice,
            SamplerStream* gpu, SamplerStream* decoder)
        {
            return (SamplerResult)GetSamplesBoundedImport(sampler, cudaDevice, gpu, decoder);
        }

        internal static SamplerResult SetDiagnosticHandler(IntPtr sampler, IntPtr handler, IntPtr context)
        {
            return (SamplerResult)SetDiagnosticHandlerImport(sampler, handler, context);
        }

        internal static unsafe SamplerResult GetDeviceCount(IntPtr sampler, out int count)
        {
            int written = 0;
            SamplerResult result = (SamplerResult)GetDeviceCountImport(sampler, &written);
            count = written;
            return result;
        }

        internal static unsafe SamplerResult GetDeviceBusId(IntPtr sampler, int cudaDevice, byte* text, uint room)
        {
            return (SamplerResult)GetDeviceBusIdImport(sampler, cudaDevice, text, room);
        }

        internal static unsafe SamplerResult GetDeviceUuid(IntPtr sampler, int cudaDevice, byte* text, uint room)
        {
            return (SamplerResult)GetDeviceUuidImport(sampler, cudaDevice, text, room);
        }

        internal static unsafe SamplerResult GetMemoryBytes(IntPtr sampler, int cudaDevice,
                                                            out ulong used, out ulong total)
        {
            ulong usedBytes = 0, totalBytes = 0;
            SamplerResult result = (SamplerResult)GetMemoryBytesImport(sampler, cudaDevice, &usedBytes, &totalBytes);
            used = usedBytes;
            total = totalBytes;
            return result;
        }

        // A NUL-terminated UTF-8 text of the library's.
        internal static unsafe string Utf8(byte* text)
        {
            int length = 0;
            while (text[length] != 0) ++length;
            return Encoding.UTF8.GetString(text, length);
        }

        // Where the library's lines arrive: the sampler is found through its
        // weak GCHandle. Nothing may escape into the library's frames.
        static unsafe void OnDiagnostic(IntPtr context, byte* line)
        {
            try
            {
                string text = Utf8(line);
                if (GCHandle.FromIntPtr(context).Target is GpuSampler target)
                {
                    target.RaiseDiagnostic(text);
                }
                else
                {
                    GpuSamplingEventSource.Log.Diagnostic(text);
                }
            }
#pragma warning disable CA1031 // A handler's exception cannot cross the library's frames.
            catch (Exception)
#pragma warning restore CA1031
            {
            }
        }

#if NET7_0_OR_GREATER
        [UnmanagedCallersOnly(CallConvs = new[] { typeof(System.Runtime.CompilerServices.CallConvCdecl) })]
        static unsafe void OnDiagnosticUnmanaged(IntPtr context, byte* line) => OnDiagnostic(context, line);

        internal static unsafe readonly IntPtr DiagnosticHandler =
            (IntPtr)(delegate* unmanaged[Cdecl]<IntPtr, byte*, void>)&OnDiagnosticUnmanaged;
#else
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        unsafe delegate void DiagnosticCallback(IntPtr context, byte* line);

        // Kept for the process's life: the library holds its pointer.
        static readonly unsafe DiagnosticCallback diagnosticCallback = OnDiagnostic;

        internal static readonly IntPtr DiagnosticHandler = Marshal.GetFunctionPointerForDelegate(diagnosticCallback);
#endif
    }
}
