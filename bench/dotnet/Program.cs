// The binding's cost per call: each of its calls against the same export
// called bare (a LibraryImport on raw pointers, no checks, no lock), side
// by side in one run, at 0, 1, 16 and 100 new samples per stream.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using BenchmarkDotNet.Attributes;
using BenchmarkDotNet.Columns;
using BenchmarkDotNet.Configs;
using BenchmarkDotNet.Diagnosers;
using BenchmarkDotNet.Jobs;
using BenchmarkDotNet.Reports;
using BenchmarkDotNet.Running;
using BenchmarkDotNet.Toolchains.InProcess.Emit;
using GpuSampling;

namespace GpuSampling.Bench;

// The exports as a host would call them with no binding at all.
static unsafe partial class Bare
{
    [LibraryImport("gpusampler")]
    internal static partial IntPtr CreateSampler();

    [LibraryImport("gpusampler")]
    internal static partial void DisposeSampler(IntPtr sampler);

    [LibraryImport("gpusampler")]
    internal static partial int GetMetricsBounded(IntPtr sampler, int cudaDevice,
        uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount);

    [LibraryImport("gpusampler")]
    internal static partial int GetUsedMemoryPercent(IntPtr sampler, int cudaDevice, float* percent);
}

// The stand-in driver's knob: new samples per read of each stream.
static partial class StandIn
{
    [LibraryImport("libnvidia-ml.so.1", EntryPoint = "bench_fake_set_new_samples")]
    internal static partial void SetNewSamples(uint count);
}

[Config(typeof(Config))]
[GroupBenchmarksBy(BenchmarkLogicalGroupRule.ByCategory, BenchmarkLogicalGroupRule.ByParams)]
[CategoriesColumn]
public unsafe class Calls
{
    // Room for the stand-in's whole ring.
    const int Room = 128;
    readonly uint[] gpu = new uint[Room];
    readonly uint[] decoder = new uint[Room];
    readonly List<uint> gpuList = new(4 * Room);
    readonly List<uint> decoderList = new(4 * Room);
    GpuSampler sampler = null!;
    IntPtr bare;

    [Params(0u, 1u, 16u, 100u)]
    public uint Samples { get; set; }

    [GlobalSetup]
    public void Setup()
    {
        StandIn.SetNewSamples(Samples);
        sampler = new GpuSampler();
        bare = Bare.CreateSampler();
        // The first call sizes the streams' buffers.
        sampler.GetMetrics(0, gpu, decoder);
        BareMetrics();
    }

    [GlobalCleanup]
    public void Cleanup()
    {
        sampler.Dispose();
        Bare.DisposeSampler(bare);
    }

    [Benchmark(Baseline = true), BenchmarkCategory("GetMetrics(arrays)")]
    public int BareMetrics()
    {
        uint gpuCount, decoderCount;
        fixed (uint* g = gpu)
        fixed (uint* d = decoder)
        {
            return Bare.GetMetricsBounded(bare, 0, g, Room, &gpuCount, d, Room, &decoderCount)
                + (int)gpuCount;
        }
    }

    [Benchmark, BenchmarkCategory("GetMetrics(arrays)")]
    public int GetMetrics() => sampler.GetMetrics(0, gpu, decoder).Gpu;

    [Benchmark(Baseline = true), BenchmarkCategory("GetMetrics(spans)")]
    public int BareMetricsSpan()
    {
        Span<uint> g = gpu;
        Span<uint> d = decoder;
        uint gpuCount, decoderCount;
        fixed (uint* gp = g)
        fixed (uint* dp = d)
        {
            return Bare.GetMetricsBounded(bare, 0, gp, (uint)g.Length, &gpuCount, dp, (uint)d.Length, &decoderCount)
                + (int)gpuCount;
        }
    }

    [Benchmark, BenchmarkCategory("GetMetrics(spans)")]
    public int GetMetricsSpan() => sampler.GetMetrics(0, gpu.AsSpan(), decoder.AsSpan()).Gpu;

    [Benchmark(Baseline = true), BenchmarkCategory("TryGetMetrics(arrays)")]
    public int BareTryMetrics() => BareMetrics();

    [Benchmark, BenchmarkCategory("TryGetMetrics(arrays)")]
    public int TryGetMetrics() => sampler.TryGetMetrics(0, gpu, decoder, out MetricCounts counts, out _) ? counts.Gpu : -1;

    [Benchmark(Baseline = true), BenchmarkCategory("GetUsedMemoryPercent")]
    public float BareMemory()
    {
        float percent;
        return Bare.GetUsedMemoryPercent(bare, 0, &percent) + percent;
    }

    [Benchmark, BenchmarkCategory("GetUsedMemoryPercent")]
    public float GetUsedMemoryPercent() => sampler.GetUsedMemoryPercent(0);

    [Benchmark(Baseline = true), BenchmarkCategory("TryGetUsedMemoryPercent")]
    public float BareTryMemory() => BareMemory();

    [Benchmark, BenchmarkCategory("TryGetUsedMemoryPercent")]
    public float TryGetUsedMemoryPercent() => sampler.TryGetUsedMemoryPercent(0, out float percent) ? percent : -1;

    // The bare drain: read while a read comes back full, append each read.
    [Benchmark(Baseline = true), BenchmarkCategory("DrainMetrics(lists)")]
    public int BareDrain()
    {
        gpuList.Clear();
        decoderList.Clear();
        uint gpuCount, decoderCount;
        fixed (uint* g = gpu)
        fixed (uint* d = decoder)
        {
            do
            {
                Bare.GetMetricsBounded(bare, 0, g, Room, &gpuCount, d, Room, &decoderCount);
                gpuList.AddRange(new ReadOnlySpan<uint>(g, (int)gpuCount));
                decoderList.AddRange(new ReadOnlySpan<uint>(d, (int)decoderCount));
            } while (gpuCount == Room || decoderCount == Room);
        }
        return gpuList.Count;
    }

    [Benchmark, BenchmarkCategory("DrainMetrics(lists)")]
    public int DrainMetrics()
    {
        gpuList.Clear();
        decoderList.Clear();
        return sampler.DrainMetrics(0, gpuList, decoderList).Gpu;
    }
}

// In process (the stand-in is found through LD_LIBRARY_PATH, which only a
// process start reads), with allocations counted, and a column of the
// nanoseconds each call costs over its bare twin, from the fastest
// iteration of each. Many short iterations: on a shared machine most are
// interrupted, and the fastest of many short ones is one that was not.
class Config : ManualConfig
{
    public Config()
    {
        AddJob(Job.Default.WithToolchain(InProcessEmitToolchain.Instance)
            .WithWarmupCount(5).WithIterationCount(200)
            .WithIterationTime(Perfolizer.Horology.TimeInterval.FromMilliseconds(5)));
        AddDiagnoser(MemoryDiagnoser.Default);
        AddColumn(new OverBareColumn());
        AddColumn(StatisticColumn.Min);
        HideColumns(Column.Error, Column.StdDev, Column.RatioSD, Column.Median);
    }
}

class OverBareColumn : IColumn
{
    public string Id => nameof(OverBareColumn);
    public string ColumnName => "Over bare";
    public bool AlwaysShow => true;
    public ColumnCategory Category => ColumnCategory.Custom;
    public int PriorityInCategory => 0;
    public bool IsNumeric => true;
    public UnitType UnitType => UnitType.Time;
    public string Legend => "Min minus the min of the bare call of the same category and samples";
    public bool IsAvailable(Summary summary) => true;
    public bool IsDefault(Summary summary, BenchmarkCase benchmarkCase) => false;

    public string GetValue(Summary summary, BenchmarkCase benchmarkCase) =>
        GetValue(summary, benchmarkCase, SummaryStyle.Default);

    public string GetValue(Summary summary, BenchmarkCase benchmarkCase, SummaryStyle style)
    {
        if (benchmarkCase.Descriptor.Baseline) return "-";
        BenchmarkCase? baseline = summary.BenchmarksCases.FirstOrDefault(other =>
            other.Descriptor.Baseline
            && other.Descriptor.Categories.SequenceEqual(benchmarkCase.Descriptor.Categories)
            && other.Parameters.DisplayInfo == benchmarkCase.Parameters.DisplayInfo);
        // The fastest iterations: other work on a shared machine only ever
        // adds time, and moves means by more than the difference sought.
        double? mine = summary[benchmarkCase]?.ResultStatistics?.Min;
        double? theirs = baseline == null ? null : summary[baseline]?.ResultStatistics?.Min;
        if (mine == null || theirs == null) return "?";
        return (mine.Value - theirs.Value).ToString("F1") + " ns";
    }
}

static class Program
{
    static void Main(string[] args) => BenchmarkSwitcher.FromAssembly(typeof(Program).Assembly).Run(args);
}
