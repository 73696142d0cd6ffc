using System.Diagnostics.Tracing;

namespace GpuSampling
{
    /// <summary>
    /// The library's diagnostic lines as events of the EventSource
    /// "GpuSampling" (dotnet-trace, dotnet-counters, an ILogger bridge):
    /// event 1, Diagnostic, at Warning, with the line.
    /// </summary>
    [EventSource(Name = "GpuSampling")]
    public sealed class GpuSamplingEventSource : EventSource
    {
        /// <summary>The one instance.</summary>
        public static readonly GpuSamplingEventSource Log = new GpuSamplingEventSource();

        GpuSamplingEventSource() { }

        /// <summary>A line of the library's.</summary>
        /// <param name="line">The line, without its newline.</param>
        [Event(1, Level = EventLevel.Warning, Message = "{0}")]
        public void Diagnostic(string line) => WriteEvent(1, line);
    }
}
