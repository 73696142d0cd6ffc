#:project ../dotnet/GpuSampler.csproj
// Polls CUDA device 0 once a second, three times.
using System;
using System.Threading;
using GpuSampling;

static class Poll
{
    static int Main()
    {
        var gpu = new uint[128];
        var decoder = new uint[128];
        try
        {
            using (var sampler = new GpuSampler())
            {
                for (int i = 0; i < 3; ++i)
                {
                    MetricCounts counts = sampler.GetMetrics(0, gpu, decoder);
                    float memory = sampler.GetUsedMemoryPercent(0);
                    Console.WriteLine($"{counts.Gpu} GPU samples, {counts.Decoder} decoder samples, memory {memory:F1}%");
                    Thread.Sleep(1000);
                }
            }
            return 0;
        }
        catch (Exception e) when (e is GpuSamplerException || e is DllNotFoundException)
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }
}
