// The binding's GetMetrics(spans) beside a bare LibraryImport of the same
// export, at 0, 1, 16 and 100 new samples per stream: the best of 25 runs
// of 200,000 calls each, in ns per call. Built by run.sh for NativeAOT and
// for the JIT, so that the two costs stand side by side.
using System;
using System.Diagnostics;
using System.Runtime.InteropServices;
using GpuSampling;

static unsafe partial class Bare
{
    [LibraryImport("gpusampler")] internal static partial IntPtr CreateSampler();
    [LibraryImport("gpusampler")]
    internal static partial int GetMetricsBounded(IntPtr sampler, int cudaDevice,
        uint* gpu, uint gpuRoom, uint* gpuCount, uint* decoder, uint decoderRoom, uint* decoderCount);
    [LibraryImport("libnvidia-ml.so.1", EntryPoint = "bench_fake_set_new_samples")]
    internal static partial void SetNewSamples(uint count);
}

static unsafe class Program
{
    const int Calls = 200_000, Runs = 25;
    static double Best(Action body)
    {
        double best = double.MaxValue;
        for (int run = 0; run < Runs; ++run)
        {
            long start = Stopwatch.GetTimestamp();
            body();
            double ns = (Stopwatch.GetTimestamp() - start) * 1e9 / Stopwatch.Frequency / Calls;
            best = Math.Min(best, ns);
        }
        return best;
    }
    static void Main()
    {
        using var sampler = new GpuSampler();
        IntPtr bare = Bare.CreateSampler();
        var gpu = new uint[128];
        var decoder = new uint[128];
        Console.WriteLine(RuntimeFeature() + ": samples, bare ns, binding ns, over");
        foreach (uint samples in new uint[] { 0, 1, 16, 100 })
        {
            Bare.SetNewSamples(samples);
            double bareNs = Best(() =>
            {
                fixed (uint* g = gpu) fixed (uint* d = decoder)
                {
                    uint gc, dc;
                    for (int i = 0; i < Calls; ++i)
                        if (Bare.GetMetricsBounded(bare, 0, g, 128, &gc, d, 128, &dc) != 0) throw new Exception();
                }
            });
            double bindingNs = Best(() =>
            {
                for (int i = 0; i < Calls; ++i)
                    sampler.GetMetrics(0, gpu.AsSpan(), decoder.AsSpan());
            });
            Console.WriteLine($"{samples}, {bareNs:F1}, {bindingNs:F1}, {bindingNs - bareNs:+0.0;-0.0}");
        }
    }
    static string RuntimeFeature() =>
        System.Runtime.CompilerServices.RuntimeFeature.IsDynamicCodeSupported ? "JIT" : "NativeAOT";
}
