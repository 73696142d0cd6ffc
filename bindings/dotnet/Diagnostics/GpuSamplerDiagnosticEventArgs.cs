using System;

namespace GpuSampling
{
    /// <summary>One line of the library's diagnostics, as the sampler's Diagnostic event gives it.</summary>
    public sealed class GpuSamplerDiagnosticEventArgs : EventArgs
    {
        /// <summary>The line, without its newline.</summary>
        /// <param name="line">The library's text.</param>
        public GpuSamplerDiagnosticEventArgs(string line) => Line = line;

        /// <summary>The library's line, without its newline.</summary>
        public string Line { get; }
    }
}
