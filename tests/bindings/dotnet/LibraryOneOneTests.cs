// The library 1.1 through the .NET binding: samples with their timestamps,
// device identity, memory in bytes, the diagnostic lines through the event
// and the EventSource, and the Meter that OpenTelemetry reads.
using System;
using System.Collections.Generic;
using System.Diagnostics.Metrics;
using System.Diagnostics.Tracing;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using GpuSampling;
using Xunit;
#if BINDING_HAS_SPANS
using OpenTelemetry;
using OpenTelemetry.Metrics;
#endif

namespace GpuSampling.Tests;

[Trait("Driver", "Simulator")]
public class IdentityAndSamplesTests
{
    [Fact]
    public void DevicesAreNamedAndMeasuredInBytes()
    {
        using var sampler = new GpuSampler();
        Assert.True(GpuSampler.LibraryVersion >= new Version(1, 1, 0));
        Assert.Equal(2, sampler.DeviceCount);
        // CUDA's default order is fastest first: the faster GPU is on bus 11.
        Assert.Equal(new[] { "0000:11:00.0", "0000:10:00.0" },
                     Enumerable.Range(0, 2).Select(sampler.GetBusId));
        string[] uuids = Enumerable.Range(0, 2).Select(sampler.GetUuid).ToArray();
        Assert.All(uuids, uuid => Assert.Matches("^GPU-[0-9a-f-]{36}$", uuid));
        Assert.NotEqual(uuids[0], uuids[1]);
        for (int cuda = 0; cuda < 2; ++cuda)
        {
            MemoryBytes memory = sampler.GetMemoryBytes(cuda);
            Assert.InRange(memory.Used, 1UL, memory.Total);
            Assert.InRange(memory.Used * 100.0 / memory.Total - sampler.GetUsedMemoryPercent(cuda), -0.01, 0.01);
        }
        foreach (Action<int> call in new Action<int>[] { c => sampler.GetBusId(c), c => sampler.GetUuid(c),
                                                          c => sampler.GetMemoryBytes(c) })
        {
            var error = Assert.Throws<GpuSamplerException>(() => call(2));
            Assert.Equal(SamplerResult.UnknownCudaDevice, error.Result);
        }
        Assert.False(sampler.TryGetMemoryBytes(2, out MemoryBytes none));
        Assert.Equal(default, none);
    }

    [Fact]
    public void SamplesComeOnceOldestFirstThroughSmallRooms()
    {
        using var small = new GpuSampler();
        using var whole = new GpuSampler();
        var drained = new List<GpuSample>();
        var room = new GpuSample[2];
        SampleCounts counts;
        do
        {
            counts = small.GetSamples(0, room, Array.Empty<GpuSample>());
            drained.AddRange(room.Take(counts.Gpu));
        } while (counts.Gpu == room.Length);
        Assert.Equal(SamplerResult.Success, counts.DecoderResult);
        var all = new GpuSample[256];
        Assert.True(whole.TryGetSamples(0, all, new GpuSample[256], out SampleCounts wholeCounts));
        Assert.True(drained.Count > 2);
        ulong[] stamps = drained.Select(s => s.TimestampMicroseconds).ToArray();
        Assert.Equal(stamps.Distinct().OrderBy(s => s), stamps);
        // The same history over the span both hold: the driver's ring may
        // let its oldest sample go, or take a new one, between the reads.
        GpuSample[] seen = all.Take(wholeCounts.Gpu).ToArray();
        ulong first = Math.Max(drained[0].TimestampMicroseconds, seen[0].TimestampMicroseconds);
        ulong last = Math.Min(drained[drained.Count - 1].TimestampMicroseconds,
                              seen[seen.Length - 1].TimestampMicroseconds);
        Func<GpuSample, bool> inSpan = s => s.TimestampMicroseconds >= first && s.TimestampMicroseconds <= last;
        Assert.True(drained.Count(inSpan) > 2);
        Assert.Equal(seen.Where(inSpan), drained.Where(inSpan));
        Assert.All(drained, s => Assert.InRange(s.Value, 0u, 100u));
    }

    [Fact]
    public void DisposedSamplerRefusesTheNewCalls()
    {
        var sampler = new GpuSampler();
        sampler.Dispose();
        Assert.Throws<ObjectDisposedException>(() => sampler.DeviceCount);
        Assert.Throws<ObjectDisposedException>(() => sampler.GetUuid(0));
        Assert.Throws<ObjectDisposedException>(() => sampler.GetSamples(0, new GpuSample[4], new GpuSample[4]));
        Assert.Throws<ObjectDisposedException>(() => sampler.DiagnosticsToStandardOutput());
    }
}

// What the process writes to file descriptor 1 while an action runs.
static class StandardOutput
{
    [DllImport("libc", SetLastError = true)] static extern int pipe(int[] fds);
    [DllImport("libc")] static extern int dup(int fd);
    [DllImport("libc")] static extern int dup2(int from, int to);
    [DllImport("libc")] static extern int close(int fd);
    [DllImport("libc")] static extern nint read(int fd, byte[] buffer, nint count);
    [DllImport("libc")] static extern int fflush(IntPtr stream);

    public static string Capture(Action action)
    {
        var fds = new int[2];
        Assert.Equal(0, pipe(fds));
        fflush(IntPtr.Zero);
        int saved = dup(1);
        dup2(fds[1], 1);
        try
        {
            action();
            fflush(IntPtr.Zero);
        }
        finally
        {
            dup2(saved, 1);
            close(saved);
            close(fds[1]);
        }
        var buffer = new byte[65536];
        nint count = read(fds[0], buffer, buffer.Length);
        close(fds[0]);
        return Encoding.UTF8.GetString(buffer, 0, (int)Math.Max(0, count));
    }
}

sealed class LineListener : EventListener
{
    public List<string> Lines { get; } = new();

    protected override void OnEventSourceCreated(EventSource source)
    {
        if (source.Name == "GpuSampling") EnableEvents(source, EventLevel.Warning);
    }

    protected override void OnEventWritten(EventWrittenEventArgs e)
    {
        if (e.EventSource.Name == "GpuSampling" && e.Payload?.Count == 1)
        {
            lock (Lines) Lines.Add((string)e.Payload[0]!);
        }
    }
}

[Trait("Driver", "SimulatorWithoutDecoder")]
public class DiagnosticLineTests
{
    const string Line = "Metric 4 not supported for device with CUDA num: 1";

    [Fact]
    public void LinesReachTheEventAndTheEventSourceNotStandardOutput()
    {
        using var listener = new LineListener();
        using var sampler = new GpuSampler();
        var lines = new List<string>();
        sampler.Diagnostic += (_, e) => lines.Add(e.Line);
        string written = StandardOutput.Capture(() =>
        {
            Assert.False(sampler.TryGetMetrics(1, new uint[8], new uint[8], out _, out SamplerResult result));
            Assert.Equal(SamplerResult.MetricNotSupported, result);
            // The GPU's samples come without a throw; the decoder says why it gave none.
            SampleCounts counts = sampler.GetSamples(1, new GpuSample[256], new GpuSample[256]);
            Assert.True(counts.Gpu > 0);
            Assert.Equal((0, SamplerResult.MetricNotSupported), (counts.Decoder, counts.DecoderResult));
        });
        Assert.Equal("", written);
        Assert.Equal(new[] { Line, Line }, lines);
        // (The process's other samplers, in tests running beside this one,
        // may add lines of their own.)
        lock (listener.Lines) Assert.True(listener.Lines.Count(line => line == Line) >= 2);

        // A handler may not call its sampler: the library is inside the call.
        Exception? refused = null;
        sampler.Diagnostic += (_, _) => refused ??= Record.Exception(() => sampler.GetUsedMemoryPercent(0));
        sampler.TryGetMetrics(1, new uint[8], new uint[8], out _, out _);
        Assert.IsType<InvalidOperationException>(refused);

        // The old behaviour, one call away.
        sampler.DiagnosticsToStandardOutput();
        lines.Clear();
        written = StandardOutput.Capture(() => sampler.TryGetMetrics(1, new uint[8], new uint[8], out _, out _));
        Assert.Equal(Line + "\n", written);
        Assert.Empty(lines);
    }
}

#if BINDING_HAS_SPANS
[Trait("Driver", "Simulator")]
public class MeterTests
{
    [Fact]
    public void OpenTelemetryAndASecondListenerSeeTheSameFigures()
    {
        string[] uuids;
        MemoryBytes[] memory;
        using (var sampler = new GpuSampler())
        {
            uuids = Enumerable.Range(0, 2).Select(sampler.GetUuid).ToArray();
            memory = Enumerable.Range(0, 2).Select(sampler.GetMemoryBytes).ToArray();
        }
        using var meter = new GpuSamplerMeter(TimeSpan.FromMinutes(5));
        var exported = new List<Metric>();
        using var provider = Sdk.CreateMeterProviderBuilder()
            .AddMeter("GpuSampling").AddInMemoryExporter(exported).Build();
        var heard = new List<(string Name, double Value, string Id, string? Task)>();
        using var listener = new MeterListener();
        listener.InstrumentPublished = (instrument, l) =>
        {
            if (instrument.Meter.Name == "GpuSampling") l.EnableMeasurementEvents(instrument);
        };
        listener.SetMeasurementEventCallback<double>((i, v, tags, _) => heard.Add(Heard(i.Name, v, tags)));
        listener.SetMeasurementEventCallback<long>((i, v, tags, _) => heard.Add(Heard(i.Name, v, tags)));
        listener.Start();

        Assert.True(provider.ForceFlush());
        listener.RecordObservableInstruments();

        var points = new List<(string Name, double Value, string Id, string? Task)>();
        foreach (Metric metric in exported)
        {
            foreach (ref readonly MetricPoint point in metric.GetMetricPoints())
            {
                var tags = new Dictionary<string, object?>();
                foreach (KeyValuePair<string, object?> tag in point.Tags) tags[tag.Key] = tag.Value;
                double value = metric.MetricType == MetricType.DoubleGauge ? point.GetGaugeLastValueDouble()
                                                                           : point.GetSumLong();
                points.Add((metric.Name, value, (string)tags["hw.id"]!, tags.GetValueOrDefault("hw.gpu.task") as string));
            }
        }
        var utilization = points.Where(p => p.Name == "hw.gpu.utilization").OrderBy(p => (p.Id, p.Task)).ToList();
        Assert.Equal(uuids.SelectMany(id => new[] { (id, "decoder"), (id, "general") }).OrderBy(p => p),
                     utilization.Select(p => (p.Id, p.Task!)));
        Assert.All(utilization, p => Assert.InRange(p.Value, 0.0, 1.0));
        Assert.Contains(utilization, p => p.Value > 0);
        Assert.Equal("1", exported.Single(m => m.Name == "hw.gpu.utilization").Unit);
        for (int cuda = 0; cuda < 2; ++cuda)
        {
            var usage = points.Single(p => p.Name == "hw.gpu.memory.usage" && p.Id == uuids[cuda]);
            var limit = points.Single(p => p.Name == "hw.gpu.memory.limit" && p.Id == uuids[cuda]);
            Assert.Equal((double)memory[cuda].Total, limit.Value);
            Assert.InRange(usage.Value, 1, limit.Value);
        }
        // The second listener, in the same reading, hears the same figures.
        Assert.Equal(points.OrderBy(p => (p.Name, p.Id, p.Task)), heard.OrderBy(p => (p.Name, p.Id, p.Task)));
    }

    static (string, double, string, string?) Heard(string name, double value,
                                                   ReadOnlySpan<KeyValuePair<string, object?>> tags)
    {
        string id = "";
        string? task = null;
        foreach (KeyValuePair<string, object?> tag in tags)
        {
            if (tag.Key == "hw.id") id = (string)tag.Value!;
            if (tag.Key == "hw.gpu.task") task = (string)tag.Value!;
        }
        return (name, value, id, task);
    }
}
#endif
