// Polls the two simulated devices through the GpuSampler package; prints
// one line per device and "consumer: ok" when every figure is sane. Without
// the driver it prints the binding's message and exits with 2.
using System;
using GpuSampling;

var gpu = new uint[128];
var decoder = new uint[128];
GpuSampler made;
try
{
    made = new GpuSampler();
}
catch (NvidiaDriverNotFoundException e)
{
    Console.WriteLine(e.Message);
    return 2;
}
using var sampler = made;
for (int device = 0; device < 2; ++device)
{
    MetricCounts counts = sampler.GetMetrics(device, gpu, decoder);
    float memory = sampler.GetUsedMemoryPercent(device);
    if (counts.Gpu <= 0 || memory < 0 || memory > 100)
    {
        Console.Error.WriteLine($"device {device}: {counts.Gpu} GPU samples, memory {memory}");
        return 1;
    }
    Console.WriteLine($"device {device}: {counts.Gpu} GPU samples, {counts.Decoder} decoder samples, memory {memory:F1}%");
}
if (sampler.TryGetMetrics(2, gpu, decoder, out _, out SamplerResult result) || result != SamplerResult.UnknownCudaDevice)
{
    Console.Error.WriteLine($"device 2: {result}, expected UnknownCudaDevice");
    return 1;
}
Console.WriteLine("consumer: ok");
return 0;
