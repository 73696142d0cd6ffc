// Why no device was found, and CUDA's numbering, through the .NET binding.
// Each trait runs in a process of its own with the simulator settings that
// tests/bindings/dotnet/dotnet_tests.cmake gives it.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using GpuSampling;
using Xunit;

namespace GpuSampling.Tests;

public static class Reasons
{
    public const string NotRunning =
        "the NVIDIA driver's libraries are installed but the driver is not running (NVML: Driver Not Loaded)";
    public const string NoGpu = "no NVIDIA GPU was found (CUDA: no device)";
    public const string Hidden = "CUDA_VISIBLE_DEVICES hides every device";
    public const string Unknown =
        "GetUsedMemoryPercent for CUDA device 0: UnknownCudaDevice (1), no such CUDA ordinal, or the CUDA driver gave no bus id for it";
    public const string UnknownDrained =
        "DrainMetrics for CUDA device 0: UnknownCudaDevice (1), no such CUDA ordinal, or the CUDA driver gave no bus id for it";

    // DriverStatus, and what an unknown ordinal's exception says, on a
    // machine where CUDA found no device.
    public static void Expect(string status)
    {
        Assert.Equal(status, GpuSampler.DriverStatus());
        using var sampler = new GpuSampler();
        var e = Assert.Throws<GpuSamplerException>(() => sampler.GetUsedMemoryPercent(0));
        Assert.Equal(SamplerResult.UnknownCudaDevice, e.Result);
        Assert.Equal(Unknown + "; no CUDA device was found: " + status, e.Message);
        var drained = Assert.Throws<GpuSamplerException>(
            () => sampler.DrainMetrics(0, new List<uint>(), new List<uint>()));
        Assert.Equal(SamplerResult.UnknownCudaDevice, drained.Result);
        Assert.Equal(UnknownDrained + "; no CUDA device was found: " + status, drained.Message);
    }
}

[Trait("Driver", "SimulatorNoKernelDriver")]
public class NoKernelDriverTests
{
    [Fact]
    public void SaysTheDriverIsNotRunning() => Reasons.Expect(Reasons.NotRunning + "; cuInit 100, nvmlInit_v2 9");
}

[Trait("Driver", "SimulatorNoDevice")]
public class NoDeviceTests
{
    [Fact]
    public void SaysNoGpuWasFound() => Reasons.Expect(Reasons.NoGpu + "; cuInit 100, nvmlInit_v2 0");
}

[Trait("Driver", "SimulatorAllHidden")]
public class AllHiddenTests
{
    [Fact]
    public void SaysCudaVisibleDevicesHidesThem() => Reasons.Expect(Reasons.Hidden + "; cuInit 100, nvmlInit_v2 0");
}

[Trait("Driver", "Simulator")]
public class DriverRunningTests
{
    [Fact]
    public void UnknownOrdinalSaysNoMoreThanBefore()
    {
        Assert.Equal("the CUDA driver started; cuInit 0, nvmlInit_v2 0", GpuSampler.DriverStatus());
        using var sampler = new GpuSampler();
        var e = Assert.Throws<GpuSamplerException>(() => sampler.GetUsedMemoryPercent(7));
        Assert.Equal("GetUsedMemoryPercent for CUDA device 7: UnknownCudaDevice (1), no such CUDA ordinal,"
                     + " or the CUDA driver gave no bus id for it", e.Message);
    }
}

// Ordinal N's samples and memory are those of the device that CUDA calls
// N: its bus id is GPUSAMPLER_TEST_BUSES' Nth, and what it was handed is
// what the simulator's record (GPUSAMPLER_SIM_RECORD, written when the
// sampler is disposed of) says that bus id's device made.
[Trait("Driver", "SimulatorNumbering")]
[Trait("Driver", "SimulatorNumberingVisible")]
public class NumberingTests
{
    [StructLayout(LayoutKind.Sequential)]
    struct Memory
    {
        public ulong Total, Free, Used;
    }

    [DllImport("libcuda.so.1")] static extern int cuDeviceGetCount(out int count);
    [DllImport("libcuda.so.1")] static extern int cuDeviceGet(out int device, int ordinal);
    [DllImport("libcuda.so.1")] static extern int cuDeviceGetPCIBusId(byte[] text, int length, int device);
    [DllImport("libnvidia-ml.so.1")] static extern int nvmlDeviceGetHandleByPciBusId_v2(byte[] text, out IntPtr device);
    [DllImport("libnvidia-ml.so.1")] static extern int nvmlDeviceGetMemoryInfo(IntPtr device, out Memory memory);

    // The bus id CUDA gives for `ordinal`, as text and as the bytes NVML takes.
    static string BusId(int ordinal, byte[] text)
    {
        Assert.Equal(0, cuDeviceGet(out int device, ordinal));
        Assert.Equal(0, cuDeviceGetPCIBusId(text, text.Length, device));
        return System.Text.Encoding.ASCII.GetString(text, 0, Array.IndexOf(text, (byte)0));
    }

    [Fact]
    public void EachOrdinalReadsTheDeviceCudaCallsSo()
    {
        string[] buses = Environment.GetEnvironmentVariable("GPUSAMPLER_TEST_BUSES")!.Split(',');
        string record = Environment.GetEnvironmentVariable("GPUSAMPLER_SIM_RECORD")!;
        File.Delete(record);
        var gpu = new List<uint>[buses.Length];
        var decoder = new List<uint>[buses.Length];
        var text = new byte[96];
        using (var sampler = new GpuSampler())
        {
            Assert.Equal(0, cuDeviceGetCount(out int count));
            Assert.Equal(buses, Enumerable.Range(0, count).Select(n => BusId(n, text)).ToArray());
            for (int round = 0; round < 30; ++round)
            {
                for (int n = 0; n < count; ++n)
                {
                    var g = new List<uint>();
                    var d = new List<uint>();
                    sampler.DrainMetrics(n, g, d);
                    // The record counts from the first memory question on.
                    if (round == 0) continue;
                    (gpu[n] ??= new List<uint>()).AddRange(g);
                    (decoder[n] ??= new List<uint>()).AddRange(d);
                }
                for (int n = 0; n < count; ++n)
                {
                    BusId(n, text);
                    Assert.Equal(0, nvmlDeviceGetHandleByPciBusId_v2(text, out IntPtr handle));
                    Assert.Equal(0, nvmlDeviceGetMemoryInfo(handle, out Memory memory));
                    Assert.Equal((float)memory.Used / (float)memory.Total * 100.0f, sampler.GetUsedMemoryPercent(n));
                }
            }
        }
        var made = new Dictionary<string, (ulong Made, ulong Sum)>();
        foreach (string line in File.ReadAllLines(record))
        {
            var field = line.Split(' ').Select(w => w.Split('=')).ToDictionary(p => p[0], p => p[1]);
            made[field["bus"] + " " + field["stream"]] = (ulong.Parse(field["made"]), ulong.Parse(field["sum"]));
        }
        for (int n = 0; n < buses.Length; ++n)
        {
            Assert.Equal(made[buses[n] + " gpu"], ((ulong)gpu[n].Count, gpu[n].Aggregate(0UL, (s, v) => s + v)));
            Assert.Equal(made[buses[n] + " decoder"],
                         ((ulong)decoder[n].Count, decoder[n].Aggregate(0UL, (s, v) => s + v)));
        }
    }
}
