using System;
using System.Runtime.InteropServices;

namespace GpuSampling
{
    /// <summary>The native sampler; DisposeSampler runs exactly once.</summary>
    internal sealed class SamplerHandle : SafeHandle
    {
        /// <summary>Made by the marshaller for the handle that CreateSampler returns.</summary>
        public SamplerHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid => handle == IntPtr.Zero;

        // The weak GCHandle of the GpuSampler that the library's lines go
        // to; freed once the native sampler is gone.
        internal IntPtr DiagnosticContext { get; set; }

        protected override bool ReleaseHandle()
        {
            Native.DisposeSampler(handle);
            if (DiagnosticContext != IntPtr.Zero) GCHandle.FromIntPtr(DiagnosticContext).Free();
            return true;
        }
    }
}
