// The .NET binding as a host meets it, against the simulated driver (two
// devices) and the test fakes. Each trait runs in its own process, which
// ctest starts with that trait's search path and simulator settings.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using GpuSampling;
using Xunit;

namespace GpuSampling.Tests;

// Every way a host reads metrics, so that each behaviour holds for all.
public static class Readers
{
    public delegate bool Read(GpuSampler sampler, int device, uint[] gpu, uint[] decoder,
                              out MetricCounts counts, out SamplerResult result);

    static readonly Dictionary<string, Read> ByName = new()
    {
        ["GetMetrics(arrays)"] = (GpuSampler s, int d, uint[] g, uint[] dec, out MetricCounts c, out SamplerResult r) =>
            Throwing(() => s.GetMetrics(d, g, dec), out c, out r),
        ["TryGetMetrics(arrays)"] = (GpuSampler s, int d, uint[] g, uint[] dec, out MetricCounts c, out SamplerResult r) =>
            s.TryGetMetrics(d, g, dec, out c, out r),
#if BINDING_HAS_SPANS
        ["GetMetrics(spans)"] = (GpuSampler s, int d, uint[] g, uint[] dec, out MetricCounts c, out SamplerResult r) =>
            Throwing(() => s.GetMetrics(d, g.AsSpan(), dec.AsSpan()), out c, out r),
        ["TryGetMetrics(spans)"] = (GpuSampler s, int d, uint[] g, uint[] dec, out MetricCounts c, out SamplerResult r) =>
            s.TryGetMetrics(d, g.AsSpan(), dec.AsSpan(), out c, out r),
#endif
    };

    public static IEnumerable<object[]> Names => ByName.Keys.Select(name => new object[] { name });

    public static Read Get(string name) => ByName[name];

    public static bool IsThrowing(string name) => name.StartsWith("GetMetrics");

    // A throwing read as a Try read: the exception's figures become the out values.
    static bool Throwing(Func<MetricCounts> read, out MetricCounts counts, out SamplerResult result)
    {
        try
        {
            counts = read();
            result = SamplerResult.Success;
            return true;
        }
        catch (GpuSamplerException e)
        {
            counts = new MetricCounts(e.GpuCount ?? 0, 0);
            result = e.Result;
            return false;
        }
    }
}

[Trait("Driver", "Simulator")]
public class SimulatorTests
{
    static void AllPercentages(uint[] values, int count) =>
        Assert.All(values.Take(count), value => Assert.InRange(value, 0u, 100u));

    // The first call returns the driver's history; later calls what is new.
    [Theory, MemberData(nameof(Readers.Names), MemberType = typeof(Readers))]
    public void PollsAreSane(string reader)
    {
        var read = Readers.Get(reader);
        using var sampler = new GpuSampler();
        var gpu = new uint[128];
        var decoder = new uint[128];
        for (int device = 0; device < 2; ++device)
        {
            Assert.True(read(sampler, device, gpu, decoder, out MetricCounts first, out SamplerResult result));
            Assert.Equal(SamplerResult.Success, result);
            Assert.InRange(first.Gpu, 1, gpu.Length);
            AllPercentages(gpu, first.Gpu);
            AllPercentages(decoder, first.Decoder);
            Assert.True(read(sampler, device, gpu, decoder, out MetricCounts next, out _));
            Assert.InRange(next.Gpu, 0, 20);
            Assert.InRange(next.Decoder, 0, 20);
            Assert.InRange(sampler.GetUsedMemoryPercent(device), 0f, 100f);
        }
    }

    // Arrays smaller than the history: each call fills them, and calling
    // again delivers the rest, until one comes back short.
    [Theory, MemberData(nameof(Readers.Names), MemberType = typeof(Readers))]
    public void SmallArraysDrainWithoutLoss(string reader)
    {
        var read = Readers.Get(reader);
        using var sampler = new GpuSampler();
        var gpu = new uint[8];
        var decoder = new uint[8];
        int calls = 0, total = 0;
        MetricCounts counts;
        do
        {
            Assert.True(read(sampler, 0, gpu, decoder, out counts, out _));
            Assert.InRange(counts.Gpu, 0, gpu.Length);
            Assert.InRange(counts.Decoder, 0, decoder.Length);
            total += counts.Gpu;
            ++calls;
        } while ((counts.Gpu == gpu.Length || counts.Decoder == decoder.Length) && calls < 1000);
        Assert.InRange(calls, 2, 999);
        Assert.True(total > gpu.Length, $"the rest of the history came with later calls: {total}");
    }

    [Theory]
    [InlineData(2)]
    [InlineData(7)]
    [InlineData(-1)]
    [InlineData(int.MaxValue)]
    public void UnknownOrdinalIsRefusedAndTheSamplerGoesOn(int device)
    {
        using var sampler = new GpuSampler();
        var gpu = new uint[128];
        var decoder = new uint[128];
        var e = Assert.Throws<GpuSamplerException>(() => sampler.GetMetrics(device, gpu, decoder));
        Assert.Equal(SamplerResult.UnknownCudaDevice, e.Result);
        Assert.Equal(device, e.CudaNum);
        Assert.Null(e.GpuCount);
        Assert.Contains($"CUDA device {device}: UnknownCudaDevice (1)", e.Message);
        Assert.False(sampler.TryGetMetrics(device, gpu, decoder, out MetricCounts counts, out SamplerResult result));
        Assert.Equal(SamplerResult.UnknownCudaDevice, result);
        Assert.Equal(new MetricCounts(0, 0), counts);
        Assert.Equal(SamplerResult.UnknownCudaDevice,
                     Assert.Throws<GpuSamplerException>(() => sampler.GetUsedMemoryPercent(device)).Result);
        sampler.GetMetrics(0, gpu, decoder);
        sampler.GetUsedMemoryPercent(1);
    }

#if BINDING_HAS_SPANS
    // A span is the room given: a slice of a larger buffer is filled, and
    // nothing beside it is touched.
    [Fact]
    public void SpanSliceIsTheRoomGiven()
    {
        using var sampler = new GpuSampler();
        const uint untouched = 0xDEADBEEF;
        var gpu = Enumerable.Repeat(untouched, 16).ToArray();
        var decoder = Enumerable.Repeat(untouched, 16).ToArray();
        MetricCounts counts = sampler.GetMetrics(0, gpu.AsSpan(4, 8), decoder.AsSpan(4, 8));
        Assert.Equal(8, counts.Gpu);
        Assert.All(gpu.Take(4).Concat(gpu.Skip(12)), value => Assert.Equal(untouched, value));
        Assert.All(gpu.Skip(4).Take(8), value => Assert.InRange(value, 0u, 100u));
        Assert.All(decoder.Take(4).Concat(decoder.Skip(4 + counts.Decoder)), value => Assert.Equal(untouched, value));
        Span<uint> stackGpu = stackalloc uint[4];
        Span<uint> stackDecoder = stackalloc uint[4];
        Assert.True(sampler.TryGetMetrics(0, stackGpu, stackDecoder, out counts, out _));
        Assert.Equal(4, counts.Gpu);
        Assert.True(sampler.TryGetMetrics(0, Span<uint>.Empty, Span<uint>.Empty, out counts, out _));
        Assert.Equal(new MetricCounts(0, 0), counts);
    }
#endif

    [Fact]
    public void MisuseIsRefusedClearly()
    {
        var sampler = new GpuSampler();
        var gpu = new uint[128];
        var decoder = new uint[128];
        Assert.Equal("gpuUtilization", Assert.Throws<ArgumentNullException>(
            () => sampler.GetMetrics(0, null!, decoder)).ParamName);
        Assert.Equal("decoderUtilization", Assert.Throws<ArgumentNullException>(
            () => sampler.TryGetMetrics(0, gpu, null!, out _, out _)).ParamName);
        sampler.GetMetrics(0, gpu, decoder);
        sampler.Dispose();
        sampler.Dispose();
        Assert.Throws<ObjectDisposedException>(() => sampler.GetMetrics(0, gpu, decoder));
        Assert.Throws<ObjectDisposedException>(() => sampler.TryGetMetrics(0, gpu, decoder, out _, out _));
        Assert.Throws<ObjectDisposedException>(() => sampler.GetUsedMemoryPercent(0));
        // A sampler made after the first one was disposed of works as well.
        using var again = new GpuSampler();
        again.GetMetrics(0, gpu, decoder);
    }
}

// Run with GPUSAMPLER_SIM_NO_DECODER=0: the first device on the bus, which
// CUDA numbers 1 (the default machine's slower), cannot be sampled, but its
// memory can be read, and device 0 is not affected.
[Trait("Driver", "SimulatorWithoutDecoder")]
public class DeviceWithoutDecoderTests
{
    [Theory, MemberData(nameof(Readers.Names), MemberType = typeof(Readers))]
    public void EveryPollAnswersMetricNotSupported(string reader)
    {
        var read = Readers.Get(reader);
        using var sampler = new GpuSampler();
        var gpu = new uint[128];
        var decoder = new uint[128];
        for (int call = 0; call < 3; ++call)
        {
            Assert.False(read(sampler, 1, gpu, decoder, out MetricCounts counts, out SamplerResult result));
            Assert.Equal(SamplerResult.MetricNotSupported, result);
            Assert.Equal(new MetricCounts(0, 0), counts);
            Assert.InRange(sampler.GetUsedMemoryPercent(1), 0f, 100f);
        }
        Assert.True(read(sampler, 0, gpu, decoder, out MetricCounts device0, out _));
        Assert.True(device0.Gpu > 0);
    }
}

// Run with the library on the search path but no driver.
[Trait("Driver", "None")]
public class DriverMissingTests
{
    [Fact]
    public void ConstructorNamesTheMissingDriver()
    {
        var e = Assert.Throws<NvidiaDriverNotFoundException>(() => new GpuSampler());
        Assert.IsAssignableFrom<DllNotFoundException>(e);
        Assert.Equal("libnvidia-ml.so.1", e.Module);
        Assert.StartsWith("The NVIDIA driver is missing: libnvidia-ml.so.1 could not be loaded (", e.Message);
        // The loader's reason, in one line.
        Assert.Contains("(libnvidia-ml.so.1: cannot open shared object file", e.Message);
        Assert.DoesNotContain("\n", e.Message);
    }
}

// The test fakes' scripting side, found under the driver's names.
static class Fakes
{
    const int GpuSamples = 1, DecoderSamples = 4, NvmlUnknownError = 999;

    [DllImport("libcuda.so.1")]
    static extern void fake_cuda_set_device_count(int count);
    [DllImport("libnvidia-ml.so.1")]
    static extern int fake_nvml_add_device(string busId);
    [DllImport("libnvidia-ml.so.1")]
    static extern void fake_nvml_push_sample(int device, int type, ulong timeStamp, uint value);
    [DllImport("libnvidia-ml.so.1")]
    static extern void fake_nvml_queue_read(int device, int type, int result, uint count,
                                            IntPtr records, uint recordCount);
    [DllImport("libnvidia-ml.so.1")]
    static extern void fake_nvml_reset();
    [DllImport("libcuda.so.1")]
    static extern void fake_cuda_reset();

    internal static int OneDevice()
    {
        fake_nvml_reset();
        fake_cuda_reset();
        fake_cuda_set_device_count(1);
        return fake_nvml_add_device("0000:01:00.0");
    }

    internal static void Push(int device, bool gpu, ulong timeStamp, uint value) =>
        fake_nvml_push_sample(device, gpu ? GpuSamples : DecoderSamples, timeStamp, value);

    internal static void FailNextRead(int device, bool gpu) =>
        fake_nvml_queue_read(device, gpu ? GpuSamples : DecoderSamples, NvmlUnknownError, 0, IntPtr.Zero, 0);
}

// Run on the test fakes. The library reads the GPU samples first: when only
// the decoder read fails they are in the array, the failure is reported at
// once with their count, and the next call does not deliver them again.
[Trait("Driver", "Fakes")]
[Collection("fakes")]
public class DecoderReadFailureTests
{
    [Theory, MemberData(nameof(Readers.Names), MemberType = typeof(Readers))]
    public void GpuValuesAreKeptWithTheFailure(string reader)
    {
        var read = Readers.Get(reader);
        int device = Fakes.OneDevice();
        for (uint k = 0; k < 5; ++k) Fakes.Push(device, true, 1001 + k, 10 + k);
        Fakes.Push(device, false, 1001, 50);
        Fakes.FailNextRead(device, false);
        using var sampler = new GpuSampler();
        var gpu = new uint[8];
        var decoder = new uint[8];
        Assert.False(read(sampler, 0, gpu, decoder, out MetricCounts counts, out SamplerResult result));
        Assert.Equal(SamplerResult.Failure, result);
        Assert.Equal(new MetricCounts(5, 0), counts);
        Assert.Equal(new uint[] { 10, 11, 12, 13, 14 }, gpu.Take(5));

        Assert.True(read(sampler, 0, gpu, decoder, out counts, out _));
        Assert.Equal(new MetricCounts(0, 1), counts);
        Assert.Equal(50u, decoder[0]);
    }

    [Fact]
    public void ExceptionCarriesTheGpuCountOnlyWhenGpuValuesWereWritten()
    {
        int device = Fakes.OneDevice();
        for (uint k = 0; k < 3; ++k) Fakes.Push(device, true, 2001 + k, 20 + k);
        Fakes.FailNextRead(device, false);
        using var sampler = new GpuSampler();
        var gpu = new uint[8];
        var decoder = new uint[8];
        var e = Assert.Throws<GpuSamplerException>(() => sampler.GetMetrics(0, gpu, decoder));
        Assert.Equal(3, e.GpuCount);
        Fakes.FailNextRead(device, true);
        e = Assert.Throws<GpuSamplerException>(() => sampler.GetMetrics(0, gpu, decoder));
        Assert.Null(e.GpuCount);
        Fakes.FailNextRead(device, true);
        Assert.False(sampler.TryGetMetrics(0, gpu, decoder, out MetricCounts counts, out SamplerResult result));
        Assert.Equal(SamplerResult.Failure, result);
        Assert.Equal(new MetricCounts(0, 0), counts);
    }
}

// Run on a stand-in library with a planted fault: a count above the room
// given is the library's fault, refused before the host could read past
// its array, by every reader (TryGetMetrics too: this is no device failure).
[Trait("Driver", "FaultyLibrary")]
[Collection("faulty library")]
public class LibraryFaultTests
{
    // The stand-in reads FAULTY_GPUSAMPLER at every call. .NET keeps a copy
    // of the environment of its own: the process's is set through libc.
    [DllImport("libc.so.6")]
    static extern int setenv(string name, string value, int overwrite);

    static void Plant(string fault) => Assert.Equal(0, setenv("FAULTY_GPUSAMPLER", fault, 1));

    public static IEnumerable<object[]> Cases() =>
        from fault in new[] { "GpuCountAboveRoom", "DecoderCountAboveRoom", "GpuCountUnwritten",
                              "GpuCountAboveRoomOnDecoderFailure" }
        from reader in Readers.Names
        select new object[] { fault, reader[0] };

    static readonly Dictionary<string, (string Planted, string Message)> Faults = new()
    {
        ["GpuCountAboveRoom"] = ("gpu_count_above_room", "reported 9 GPU values for an array of 8"),
        ["DecoderCountAboveRoom"] = ("decoder_count_above_room", "reported 1008 decoder values for an array of 8"),
        ["GpuCountUnwritten"] = ("gpu_count_unwritten", "left its GPU count unwritten for an array of 8"),
        ["GpuCountAboveRoomOnDecoderFailure"] = ("gpu_count_above_room_on_failure", "reported 15 GPU values for an array of 8"),
    };

    [Theory, MemberData(nameof(Cases))]
    public void CountAboveTheRoomIsRefused(string fault, string reader)
    {
        var read = Readers.Get(reader);
        using var sampler = new GpuSampler();
        var gpu = new uint[8];
        var decoder = new uint[8];
        Plant(Faults[fault].Planted);
        try
        {
            var e = Assert.Throws<InvalidOperationException>(
                () => read(sampler, 0, gpu, decoder, out _, out _));
            Assert.Contains("CUDA device 0 " + Faults[fault].Message, e.Message);
            Assert.Contains("fault of the gpusampler library", e.Message);
        }
        finally
        {
            // No fault: a sound library with more samples than the arrays hold.
            Plant("full_arrays");
        }
        Assert.True(read(sampler, 0, gpu, decoder, out MetricCounts counts, out _));
        Assert.Equal(new MetricCounts(8, 8), counts);
    }
}
