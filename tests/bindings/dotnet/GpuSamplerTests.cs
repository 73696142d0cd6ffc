// The .NET binding as a host meets it, against the simulated driver (two
// devices) and the test fakes. Each trait runs in its own process, which
// ctest starts with that trait's search path and simulator settings.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using GpuSampling;
using Xunit;

namespace GpuSampling.Tests;

// Every way a host reads metrics, so that each behaviour holds for all. A
// reader is given the room as segments: the array readers take whole
// arrays, the span readers any slice.
public static class Readers
{
    public delegate bool Read(GpuSampler sampler, int device, ArraySegment<uint> gpu, ArraySegment<uint> decoder,
                              out MetricCounts counts, out SamplerResult result);

    static readonly Dictionary<string, Read> ByName = new()
    {
        ["GetMetrics(arrays)"] = (GpuSampler s, int d, ArraySegment<uint> g, ArraySegment<uint> dec, out MetricCounts c, out SamplerResult r) =>
            Throwing(() => s.GetMetrics(d, Whole(g), Whole(dec)), out c, out r),
        ["TryGetMetrics(arrays)"] = (GpuSampler s, int d, ArraySegment<uint> g, ArraySegment<uint> dec, out MetricCounts c, out SamplerResult r) =>
            s.TryGetMetrics(d, Whole(g), Whole(dec), out c, out r),
#if BINDING_HAS_SPANS
        ["GetMetrics(spans)"] = (GpuSampler s, int d, ArraySegment<uint> g, ArraySegment<uint> dec, out MetricCounts c, out SamplerResult r) =>
            Throwing(() => s.GetMetrics(d, g.AsSpan(), dec.AsSpan()), out c, out r),
        ["TryGetMetrics(spans)"] = (GpuSampler s, int d, ArraySegment<uint> g, ArraySegment<uint> dec, out MetricCounts c, out SamplerResult r) =>
            s.TryGetMetrics(d, g.AsSpan(), dec.AsSpan(), out c, out r),
#endif
    };

    public static IEnumerable<object[]> Names => ByName.Keys.Select(name => new object[] { name });

    public static Read Get(string name) => ByName[name];

    public static bool TakesSlices(string name) => name.EndsWith("(spans)");

    // The room for a reader: a slice with canaries on both sides for the
    // span readers, a whole array for the array readers.
    public static ArraySegment<uint> Room(string reader, int length) =>
        TakesSlices(reader)
            ? new ArraySegment<uint>(Enumerable.Repeat(Canary, length + 2 * CanaryCount).ToArray(), CanaryCount, length)
            : new ArraySegment<uint>(new uint[length]);

    public const uint Canary = 0xDEADBEEF;
    const int CanaryCount = 4;

    public static void CanariesIntact(ArraySegment<uint> room)
    {
        if (room.Offset == 0) return;
        uint[] all = room.Array!;
        Assert.All(all.Take(room.Offset), value => Assert.Equal(Canary, value));
        Assert.All(all.Skip(room.Offset + room.Count), value => Assert.Equal(Canary, value));
    }

    static uint[] Whole(ArraySegment<uint> room)
    {
        Assert.True(room.Offset == 0 && room.Count == room.Array!.Length, "array readers take whole arrays");
        return room.Array!;
    }

    // A throwing read as a Try read: the exception's figures become the out values.
    static bool Throwing(Func<MetricCounts> read, out MetricCounts counts, out SamplerResult result)
    {
        try
        {
            counts = read();
            result = SamplerResult.Success;
            return true;
        }
        catch (GpuSamplerException e) when (!e.Message.Contains("fault of the gpusampler library"))
        {
            counts = new MetricCounts(e.GpuCount ?? 0, 0);
            result = e.Result;
            return false;
        }
    }
}

// What needs no library at all.
[Trait("Driver", "Simulator")]
public class TypeTests
{
    [Fact]
    public void MetricCountsCompareByValue()
    {
        var counts = new MetricCounts(5, 3);
        Assert.True(counts == new MetricCounts(5, 3));
        Assert.False(counts != new MetricCounts(5, 3));
        Assert.True(counts != new MetricCounts(3, 5));
        Assert.True(counts != new MetricCounts(5, 4));
        Assert.True(counts.Equals((object)new MetricCounts(5, 3)));
        Assert.False(counts.Equals((object)"5, 3"));
        Assert.Equal(counts.GetHashCode(), new MetricCounts(5, 3).GetHashCode());
        // Counts that differ in either field hash apart.
        var few = new[] { new MetricCounts(0, 0), new MetricCounts(1, 0), new MetricCounts(0, 1),
                          new MetricCounts(5, 3), new MetricCounts(3, 5) };
        Assert.Equal(few.Length, few.Select(c => c.GetHashCode()).Distinct().Count());
        var (gpu, decoder) = counts;
        Assert.Equal((5, 3), (gpu, decoder));
        Assert.Equal("Gpu 5, Decoder 3", counts.ToString());
    }

    // The standard constructors, each unambiguous; the call-less ones name no device.
    [Fact]
    public void ExceptionsHaveTheStandardConstructors()
    {
        var inner = new InvalidOperationException("inner");
        Assert.Null(new NvidiaDriverNotFoundException("x", null).InnerException);
        Assert.Same(inner, new NvidiaDriverNotFoundException("x", inner).InnerException);
        Assert.Null(new NvidiaDriverNotFoundException("x").Module);
        Assert.Equal("The NVIDIA driver is missing.", new NvidiaDriverNotFoundException().Message);
        var plain = new GpuSamplerException("x", null);
        Assert.Equal((-1, SamplerResult.Failure, (int?)null), (plain.CudaDevice, plain.Result, plain.GpuCount));
        Assert.Same(inner, new GpuSamplerException("x", inner).InnerException);
        Assert.Equal("gpusampler failed", new GpuSamplerException().Message);
        var call = new GpuSamplerException("GetMetrics", 3, SamplerResult.NvmlDeviceNotFound, 2);
        Assert.Equal((3, SamplerResult.NvmlDeviceNotFound, (int?)2), (call.CudaDevice, call.Result, call.GpuCount));
        Assert.Equal("GetMetrics for CUDA device 3: NvmlDeviceNotFound (3), NVML did not accept the device's bus id",
                     call.Message);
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
        Assert.Equal(device, e.CudaDevice);
        Assert.Null(e.GpuCount);
        Assert.Contains($"CUDA device {device}: UnknownCudaDevice (1)", e.Message);
        Assert.False(sampler.TryGetMetrics(device, gpu, decoder, out MetricCounts counts, out SamplerResult result));
        Assert.Equal(SamplerResult.UnknownCudaDevice, result);
        Assert.Equal(new MetricCounts(0, 0), counts);
        Assert.Equal(SamplerResult.UnknownCudaDevice,
                     Assert.Throws<GpuSamplerException>(() => sampler.GetUsedMemoryPercent(device)).Result);
        Assert.False(sampler.TryGetUsedMemoryPercent(device, out float percent));
        Assert.Equal(0f, percent);
        Assert.False(sampler.TryGetUsedMemoryPercent(device, out _, out result));
        Assert.Equal(SamplerResult.UnknownCudaDevice, result);
        var drained = new List<uint>();
        e = Assert.Throws<GpuSamplerException>(() => sampler.DrainMetrics(device, drained, new List<uint>()));
        Assert.Equal((SamplerResult.UnknownCudaDevice, device, (int?)null), (e.Result, e.CudaDevice, e.GpuCount));
        Assert.StartsWith($"DrainMetrics for CUDA device {device}: UnknownCudaDevice (1)", e.Message);
        Assert.Empty(drained);
        sampler.GetMetrics(0, gpu, decoder);
        Assert.True(sampler.TryGetUsedMemoryPercent(1, out percent, out result));
        Assert.Equal(SamplerResult.Success, result);
        Assert.InRange(percent, 0f, 100f);
    }

    // One drain hands over the whole history, however long, into growing
    // buffers; the next one only what is new.
    [Fact]
    public void DrainTakesEverythingWaiting()
    {
        using var sampler = new GpuSampler();
        using var other = new GpuSampler();
        var gpu = new List<uint> { 7777 };
        var decoder = new List<uint>();
        MetricCounts drained = sampler.DrainMetrics(0, gpu, decoder);
        Assert.Equal(new MetricCounts(gpu.Count - 1, decoder.Count), drained);
        Assert.Equal(7777u, gpu[0]);
        Assert.All(gpu.Skip(1).Concat(decoder), value => Assert.InRange(value, 0u, 100u));
        // The same history, read by calls that each take what fits.
        var expected = new List<uint>();
        var room = new uint[5];
        MetricCounts counts;
        do
        {
            counts = other.GetMetrics(0, room, new uint[128]);
            expected.AddRange(room.Take(counts.Gpu));
        } while (counts.Gpu == room.Length);
        Assert.True(drained.Gpu >= expected.Count - 2 && drained.Gpu <= expected.Count + 2,
                    $"the drain took the whole history: {drained.Gpu} against {expected.Count}");
        Assert.InRange(sampler.DrainMetrics(0, gpu, decoder).Gpu, 0, 20);
#if BINDING_HAS_SPANS
        var gpuWriter = new System.Buffers.ArrayBufferWriter<uint>(1);
        var decoderWriter = new System.Buffers.ArrayBufferWriter<uint>(1);
        using var third = new GpuSampler();
        MetricCounts written = third.DrainMetrics(1, gpuWriter, decoderWriter);
        Assert.Equal(new MetricCounts(gpuWriter.WrittenCount, decoderWriter.WrittenCount), written);
        Assert.True(written.Gpu > 5);
        Assert.All(gpuWriter.WrittenSpan.ToArray(), value => Assert.InRange(value, 0u, 100u));
#endif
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

    // Every null buffer of every overload, by its parameter's name, before
    // anything is read.
    public static IEnumerable<object[]> NullBuffers()
    {
        var calls = new Dictionary<string, Action<GpuSampler, bool>>
        {
            ["GetMetrics"] = (s, gpuNull) => s.GetMetrics(0, gpuNull ? null! : new uint[8], gpuNull ? new uint[8] : null!),
            ["TryGetMetrics"] = (s, gpuNull) => s.TryGetMetrics(0, gpuNull ? null! : new uint[8], gpuNull ? new uint[8] : null!, out _, out _),
            ["DrainMetrics(lists)"] = (s, gpuNull) => s.DrainMetrics(0, gpuNull ? null! : new List<uint>(), gpuNull ? new List<uint>() : null!),
#if BINDING_HAS_SPANS
            ["DrainMetrics(writers)"] = (s, gpuNull) => s.DrainMetrics(0,
                gpuNull ? null! : new System.Buffers.ArrayBufferWriter<uint>(),
                gpuNull ? new System.Buffers.ArrayBufferWriter<uint>() : (System.Buffers.IBufferWriter<uint>)null!),
#endif
        };
        foreach (var (name, call) in calls)
        {
            yield return new object[] { name, "gpuUtilization", call };
            yield return new object[] { name, "decoderUtilization", call };
        }
    }

    [Theory, MemberData(nameof(NullBuffers))]
    public void NullBufferIsRefusedByName(string call, string parameter, Action<GpuSampler, bool> read)
    {
        _ = call;
        using var sampler = new GpuSampler();
        var e = Assert.Throws<ArgumentNullException>(() => read(sampler, parameter == "gpuUtilization"));
        Assert.Equal(parameter, e.ParamName);
        // Nothing was read: the first call after it still gets the history.
        Assert.True(sampler.GetMetrics(0, new uint[128], new uint[128]).Gpu > 0);
    }

    [Fact]
    public void MisuseIsRefusedClearly()
    {
        var sampler = new GpuSampler();
        var gpu = new uint[128];
        var decoder = new uint[128];
        sampler.GetMetrics(0, gpu, decoder);
        sampler.Dispose();
        sampler.Dispose();
        Assert.Throws<ObjectDisposedException>(() => sampler.GetMetrics(0, gpu, decoder));
        Assert.Throws<ObjectDisposedException>(() => sampler.TryGetMetrics(0, gpu, decoder, out _, out _));
        Assert.Throws<ObjectDisposedException>(() => sampler.DrainMetrics(0, new List<uint>(), new List<uint>()));
        Assert.Throws<ObjectDisposedException>(() => sampler.GetUsedMemoryPercent(0));
        Assert.Throws<ObjectDisposedException>(() => sampler.TryGetUsedMemoryPercent(0, out _));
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

// Run with the driver (the simulator) on the search path but not the library.
[Trait("Driver", "WithoutLibrary")]
public class LibraryMissingTests
{
    [Fact]
    public void ConstructorNamesTheMissingLibrary()
    {
        var e = Assert.Throws<DllNotFoundException>(() => new GpuSampler());
        Assert.IsNotType<NvidiaDriverNotFoundException>(e);
        Assert.StartsWith("gpusampler's library libgpusampler.so could not be loaded: take it with the GpuSampler package", e.Message);
        Assert.IsAssignableFrom<DllNotFoundException>(e.InnerException);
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
    [DllImport("libnvidia-ml.so.1")]
    static extern ulong fake_nvml_calls(int call);
    [DllImport("libnvidia-ml.so.1")]
    static extern int fake_nvml_init_references();
    [DllImport("libnvidia-ml.so.1")]
    static extern void fake_nvml_set_ring_capacity(int device, int type, uint capacity);

    const int NvmlInit = 0, NvmlShutdown = 1;

    // nvmlInit_v2 and nvmlShutdown calls so far, and the references held:
    // each sampler takes one reference when created and gives it back when
    // its native sampler is disposed of.
    internal static (ulong Inits, ulong Shutdowns, int Held) Nvml() =>
        (fake_nvml_calls(NvmlInit), fake_nvml_calls(NvmlShutdown), fake_nvml_init_references());

    [DllImport("libnvidia-ml.so.1")]
    static extern void fake_nvml_set_sizing(int device, int type, int result, uint count);

    // A ring of this many records, and a sizing call that says so, so that
    // the library reads them all.
    internal static void RingCapacity(int device, bool gpu, uint capacity)
    {
        fake_nvml_set_ring_capacity(device, gpu ? GpuSamples : DecoderSamples, capacity);
        fake_nvml_set_sizing(device, gpu ? GpuSamples : DecoderSamples, 0, capacity);
    }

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

// Run on the test fakes: the native sampler's life, counted by the fake
// NVML's references (CreateSampler takes one, DisposeSampler gives it back).
[Trait("Driver", "Fakes")]
[Collection("fakes")]
public class LifetimeTests
{
    [Fact]
    public void DisposeReleasesTheNativeSamplerOnce()
    {
        Fakes.OneDevice();
        var sampler = new GpuSampler();
        Assert.Equal((1ul, 0ul, 1), Fakes.Nvml());
        sampler.Dispose();
        Assert.Equal((1ul, 1ul, 0), Fakes.Nvml());
        sampler.Dispose();
        Assert.Equal((1ul, 1ul, 0), Fakes.Nvml());
    }

    // A drain reads again while either stream came back full (128 values),
    // and stops at the first read where neither did.
    [Theory]
    [InlineData(300, 10)]
    [InlineData(10, 300)]
    [InlineData(128, 0)]
    [InlineData(0, 256)]
    public void DrainReadsWhileAStreamComesBackFull(int gpuWaiting, int decoderWaiting)
    {
        int device = Fakes.OneDevice();
        Fakes.RingCapacity(device, true, 400);
        Fakes.RingCapacity(device, false, 400);
        for (int k = 0; k < gpuWaiting; ++k) Fakes.Push(device, true, (ulong)(1000 + k), (uint)k);
        for (int k = 0; k < decoderWaiting; ++k) Fakes.Push(device, false, (ulong)(1000 + k), (uint)(5000 + k));
        using var sampler = new GpuSampler();
        var gpu = new List<uint>();
        var decoder = new List<uint>();
        Assert.Equal(new MetricCounts(gpuWaiting, decoderWaiting), sampler.DrainMetrics(0, gpu, decoder));
        Assert.Equal(Enumerable.Range(0, gpuWaiting).Select(v => (uint)v), gpu);
        Assert.Equal(Enumerable.Range(5000, decoderWaiting).Select(v => (uint)v), decoder);
        Assert.Equal(new MetricCounts(0, 0), sampler.DrainMetrics(0, gpu, decoder));
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static void Abandon()
    {
        var sampler = new GpuSampler();
        sampler.GetMetrics(0, new uint[8], new uint[8]);
    }

    [Fact]
    public void SamplerNeverDisposedIsReleasedWhenFinalised()
    {
        Fakes.OneDevice();
        Abandon();
        Assert.Equal(1, Fakes.Nvml().Held);
        for (int i = 0; i < 10 && Fakes.Nvml().Held != 0; ++i)
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
        Assert.Equal((1ul, 1ul, 0), Fakes.Nvml());
    }

    // Threads on one sampler: each call's values come whole and in order,
    // and all calls together deliver every sample of each stream once.
    [Fact]
    public void ThreadsShareOneSampler()
    {
        const int samples = 3000, threads = 8;
        int device = Fakes.OneDevice();
        Fakes.RingCapacity(device, true, samples);
        Fakes.RingCapacity(device, false, samples);
        for (uint k = 0; k < samples; ++k)
        {
            Fakes.Push(device, true, 1000 + k, k);
            Fakes.Push(device, false, 1000 + k, samples + k);
        }
        using var sampler = new GpuSampler();
        var gpuRuns = new System.Collections.Concurrent.ConcurrentBag<uint[]>();
        var decoderRuns = new System.Collections.Concurrent.ConcurrentBag<uint[]>();
        var workers = Enumerable.Range(0, threads).Select(t => new Thread(() =>
        {
            var gpu = new uint[3 + t];
            var decoder = new uint[11 - t];
            while (true)
            {
                MetricCounts counts = sampler.GetMetrics(0, gpu, decoder);
                if (counts == new MetricCounts(0, 0)) return;
                gpuRuns.Add(gpu.Take(counts.Gpu).ToArray());
                decoderRuns.Add(decoder.Take(counts.Decoder).ToArray());
            }
        })).ToList();
        workers.ForEach(worker => worker.Start());
        workers.ForEach(worker => worker.Join());
        AllOnceInOrder(gpuRuns, 0, samples);
        AllOnceInOrder(decoderRuns, samples, samples);
    }

    static void AllOnceInOrder(IEnumerable<uint[]> runs, uint first, int count)
    {
        var whole = runs.Where(run => run.Length > 0).ToList();
        Assert.All(whole, run => Assert.Equal(Enumerable.Range((int)run[0], run.Length).Select(v => (uint)v), run));
        Assert.Equal(Enumerable.Range((int)first, count).Select(v => (uint)v),
                     whole.OrderBy(run => run[0]).SelectMany(run => run));
    }

    // Dispose racing calls on other threads: each call either completes or
    // throws ObjectDisposedException, and the native sampler is released
    // once, after the call in flight.
    [Fact]
    public void DisposeRacingCalls()
    {
        int device = Fakes.OneDevice();
        for (int round = 0; round < 20; ++round)
        {
            for (uint k = 0; k < 50; ++k) Fakes.Push(device, true, (ulong)(round * 100 + k + 1), k);
            var sampler = new GpuSampler();
            using var start = new ManualResetEventSlim();
            int completed = 0, refused = 0;
            var callers = Enumerable.Range(0, 4).Select(caller => new Thread(() =>
            {
                start.Wait();
                var gpu = new uint[4];
                var decoder = new uint[4];
                for (int call = 0; call < 200; ++call)
                {
                    try
                    {
                        sampler.GetMetrics(0, gpu, decoder);
                        sampler.TryGetUsedMemoryPercent(0, out _);
                        Interlocked.Increment(ref completed);
                    }
                    catch (ObjectDisposedException)
                    {
                        Interlocked.Increment(ref refused);
                        return;
                    }
                }
            })).ToList();
            callers.ForEach(caller => caller.Start());
            start.Set();
            Thread.Sleep(round % 3);
            sampler.Dispose();
            callers.ForEach(caller => caller.Join());
            Assert.Equal(0, Fakes.Nvml().Held);
            Assert.Equal((ulong)(round + 1), Fakes.Nvml().Shutdowns);
        }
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
            var e = Assert.Throws<GpuSamplerException>(
                () => read(sampler, 0, gpu, decoder, out _, out _));
            Assert.Contains("CUDA device 0 " + Faults[fault].Message, e.Message);
            Assert.Contains("fault of the gpusampler library", e.Message);
            Assert.Equal((SamplerResult.Failure, 0, (int?)null), (e.Result, e.CudaDevice, e.GpuCount));
        }
        finally
        {
            // No fault: a sound library with more samples than the arrays hold.
            Plant("full_arrays");
        }
        Assert.True(read(sampler, 0, gpu, decoder, out MetricCounts counts, out _));
        Assert.Equal(new MetricCounts(8, 8), counts);
    }

    // Rooms of different lengths, filled to the brim by a sound library:
    // each count is its own room, and nothing behind either is touched.
    public static IEnumerable<object[]> Rooms() =>
        from rooms in new[] { (24, 2), (2, 24), (0, 5), (5, 0), (1, 1) }
        from reader in Readers.Names
        select new object[] { reader[0], rooms.Item1, rooms.Item2 };

    [Theory, MemberData(nameof(Rooms))]
    public void EachArrayGetsItsOwnRoom(string reader, int gpuRoom, int decoderRoom)
    {
        var read = Readers.Get(reader);
        using var sampler = new GpuSampler();
        var gpu = Readers.Room(reader, gpuRoom);
        var decoder = Readers.Room(reader, decoderRoom);
        Plant("full_arrays");
        Assert.True(read(sampler, 0, gpu, decoder, out MetricCounts counts, out _));
        Assert.Equal(new MetricCounts(gpuRoom, decoderRoom), counts);
        Readers.CanariesIntact(gpu);
        Readers.CanariesIntact(decoder);
        Assert.All(gpu, value => Assert.Contains(value, new uint[] { 10, 20, 30 }));
        Assert.All(decoder, value => Assert.Contains(value, new uint[] { 40, 60 }));
    }

    // A library whose cursor never moves would keep a drain reading for
    // ever: it stops at the bound, with what it took in the lists.
    [Fact]
    public void DrainStopsAtItsBound()
    {
        using var sampler = new GpuSampler();
        Plant("full_arrays");
        var gpu = new List<uint>();
        var decoder = new List<uint>();
        var e = Assert.Throws<GpuSamplerException>(() => sampler.DrainMetrics(0, gpu, decoder));
        Assert.Contains("fault of the gpusampler library", e.Message);
        Assert.Contains("its cursor does not move", e.Message);
        Assert.Equal(SamplerResult.Failure, e.Result);
        // As many reads of 128 as the Python drain makes: 10,000 / 128 + 1.
        Assert.Equal(79 * 128, gpu.Count);
        Assert.Equal(gpu.Count, decoder.Count);
        Assert.Equal(gpu.Count, e.GpuCount);
        Plant("gpu_count_above_room");
        e = Assert.Throws<GpuSamplerException>(() => sampler.DrainMetrics(0, gpu, decoder));
        Assert.Contains("reported 129 GPU values for an array of 128", e.Message);
        Plant("");
        gpu.Clear();
        decoder.Clear();
        Assert.Equal(new MetricCounts(3, 2), sampler.DrainMetrics(0, gpu, decoder));
        Assert.Equal(new uint[] { 10, 20, 30, 40, 60 }, gpu.Concat(decoder));
    }

    // Only the decoder read fails: the GPU values are in the list, counted.
    [Fact]
    public void DrainKeepsTheGpuValuesOfAFailedRead()
    {
        using var sampler = new GpuSampler();
        var gpu = new List<uint>();
        Plant("mixed_failures");
        var e = Assert.Throws<GpuSamplerException>(() => sampler.DrainMetrics(1, gpu, new List<uint>()));
        Assert.Equal(SamplerResult.Failure, e.Result);
        Assert.Equal(gpu.Count, e.GpuCount);
        Assert.Equal(new uint[] { 10, 20, 30 }, gpu);
        Plant("");
    }

    // A NULL from CreateSampler (the stand-in fails it for a fault it does
    // not know) is no sampler.
    [Fact]
    public void NoSamplerFromTheLibraryIsRefused()
    {
        Plant("no such fault");
        try
        {
            var e = Assert.Throws<GpuSamplerException>(() => new GpuSampler());
            Assert.Equal((SamplerResult.Failure, -1), (e.Result, e.CudaDevice));
            Assert.Contains("CreateSampler returned no sampler", e.Message);
        }
        finally
        {
            Plant("");
        }
        using var sampler = new GpuSampler();
        Assert.Equal(new MetricCounts(3, 2), sampler.GetMetrics(0, new uint[8], new uint[8]));
    }
}
