// Polls device 0 once through the GpuSampler package on .NET Framework.
using System;
using GpuSampling;

static class Program
{
    static int Main()
    {
        using (var sampler = new GpuSampler())
        {
            MetricCounts counts = sampler.GetMetrics(0, new uint[128], new uint[128]);
            Console.WriteLine("device 0: " + counts);
        }
        return 0;
    }
}
