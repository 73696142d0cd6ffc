// The .NET binding against the simulated driver (two devices), one case per
// run: `mono GpuSamplerTests.exe CASE`. ctest sets the environment of each
// case (the search path, the simulator's settings, or the test fakes).
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using GpuSampling;

static class GpuSamplerTests
{
    static readonly Dictionary<string, Action> Cases = new Dictionary<string, Action>
    {
        { "SanePolls", SanePolls },
        { "SmallArraysDrainWithoutLoss", SmallArraysDrainWithoutLoss },
        { "UnknownOrdinal", UnknownOrdinal },
        { "DeviceWithoutDecoder", DeviceWithoutDecoder },
        { "DisposeTwice", DisposeTwice },
        { "DriverMissing", DriverMissing },
        { "DecoderReadFailureKeepsGpuValues", DecoderReadFailureKeepsGpuValues },
    };

    static int Main(string[] args)
    {
        Action run;
        if (args.Length != 1 || !Cases.TryGetValue(args[0], out run))
        {
            Console.Error.WriteLine("usage: GpuSamplerTests.exe " + string.Join("|", Cases.Keys));
            return 2;
        }
        try
        {
            run();
        }
        catch (Skip skip)
        {
            Console.WriteLine("SKIPPED: " + skip.Message);
            return 0;
        }
        catch (Exception e)
        {
            Console.Error.WriteLine("FAILED " + args[0] + ": " + e);
            return 1;
        }
        Console.WriteLine("passed " + args[0]);
        return 0;
    }

    sealed class Skip : Exception
    {
        public Skip(string why) : base(why) { }
    }

    static void Expect(bool condition, string what)
    {
        if (!condition) throw new Exception("expected: " + what);
    }

    static T Throws<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
        }
        catch (T e)
        {
            return e;
        }
        throw new Exception("expected " + typeof(T).Name + ": " + what);
    }

    static void ExpectPercentages(uint[] values, int count, string what)
    {
        for (int i = 0; i < count; ++i)
        {
            Expect(values[i] <= 100, what + "[" + i + "] = " + values[i] + " is a percentage");
        }
    }

    // The first call returns the driver's history; later calls what is new.
    // Counts fit the arrays, values are percentages, memory is a share.
    static void SanePolls()
    {
        using (var sampler = new GpuSampler())
        {
            var gpu = new uint[128];
            var decoder = new uint[128];
            for (int device = 0; device < 2; ++device)
            {
                MetricCounts first = sampler.GetMetrics(device, gpu, decoder);
                Expect(first.Gpu > 0, "device " + device + ": the first call returns history");
                for (int poll = 0; poll < 3; ++poll)
                {
                    MetricCounts counts = poll == 0 ? first : sampler.GetMetrics(device, gpu, decoder);
                    Expect(counts.Gpu >= 0 && counts.Gpu <= gpu.Length, "GPU count within the array");
                    Expect(counts.Decoder >= 0 && counts.Decoder <= decoder.Length,
                           "decoder count within the array");
                    ExpectPercentages(gpu, counts.Gpu, "gpu");
                    ExpectPercentages(decoder, counts.Decoder, "decoder");
                    float memory = sampler.GetUsedMemoryPercent(device);
                    Expect(memory > 0 && memory <= 100, "memory " + memory + " within (0, 100]");
                    System.Threading.Thread.Sleep(50);
                }
            }
        }
    }

    // Arrays smaller than the history: each call fills them, and calling
    // again delivers the rest, until one comes back short.
    static void SmallArraysDrainWithoutLoss()
    {
        using (var sampler = new GpuSampler())
        {
            var gpu = new uint[8];
            var decoder = new uint[8];
            int calls = 0, total = 0;
            MetricCounts counts;
            do
            {
                counts = sampler.GetMetrics(0, gpu, decoder);
                Expect(counts.Gpu <= gpu.Length && counts.Decoder <= decoder.Length,
                       "counts within arrays of 8");
                total += counts.Gpu;
                ++calls;
            } while ((counts.Gpu == gpu.Length || counts.Decoder == decoder.Length) && calls < 1000);
            Expect(calls > 1, "a history longer than 8 takes more than one call");
            Expect(total > gpu.Length, "the rest of the history came with later calls");
            Expect(calls < 1000, "the history drains");
        }
    }

    static void UnknownOrdinal()
    {
        using (var sampler = new GpuSampler())
        {
            var gpu = new uint[128];
            var decoder = new uint[128];
            foreach (int device in new[] { 2, 7, -1 })
            {
                var metrics = Throws<GpuSamplerException>(
                    () => sampler.GetMetrics(device, gpu, decoder), "GetMetrics(" + device + ")");
                Expect(metrics.Result == SamplerResult.UnknownCudaDevice, "UnknownCudaDevice, got " + metrics.Result);
                Expect(metrics.CudaNum == device, "the exception names the ordinal");
                Expect(metrics.Message.Contains("CUDA device " + device + ": UnknownCudaDevice (1)"),
                       "the message names ordinal and code: " + metrics.Message);
                var memory = Throws<GpuSamplerException>(
                    () => sampler.GetUsedMemoryPercent(device), "GetUsedMemoryPercent(" + device + ")");
                Expect(memory.Result == SamplerResult.UnknownCudaDevice, "UnknownCudaDevice, got " + memory.Result);
            }
            // The sampler is still good for the devices that exist.
            sampler.GetMetrics(0, gpu, decoder);
            sampler.GetUsedMemoryPercent(1);
            Throws<ArgumentNullException>(() => sampler.GetMetrics(0, null, decoder), "a null array");
        }
    }

    // Run with GPUSAMPLER_SIM_NO_DECODER=1: device 1 cannot be sampled, but
    // its memory can be read, and device 0 is not affected.
    static void DeviceWithoutDecoder()
    {
        using (var sampler = new GpuSampler())
        {
            var gpu = new uint[128];
            var decoder = new uint[128];
            for (int call = 0; call < 2; ++call)
            {
                var e = Throws<GpuSamplerException>(() => sampler.GetMetrics(1, gpu, decoder), "GetMetrics(1)");
                Expect(e.Result == SamplerResult.MetricNotSupported, "MetricNotSupported, got " + e.Result);
                float memory = sampler.GetUsedMemoryPercent(1);
                Expect(memory > 0 && memory <= 100, "device 1's memory is still read: " + memory);
            }
            MetricCounts counts = sampler.GetMetrics(0, gpu, decoder);
            Expect(counts.Gpu > 0, "device 0 still sampled");
        }
    }

    static void DisposeTwice()
    {
        var sampler = new GpuSampler();
        var gpu = new uint[128];
        var decoder = new uint[128];
        sampler.GetMetrics(0, gpu, decoder);
        sampler.Dispose();
        sampler.Dispose();
        Throws<ObjectDisposedException>(() => sampler.GetMetrics(0, gpu, decoder), "GetMetrics after Dispose");
        Throws<ObjectDisposedException>(() => sampler.GetUsedMemoryPercent(0), "memory after Dispose");
        // A sampler made after the first one was disposed of works as well.
        using (var again = new GpuSampler())
        {
            again.GetMetrics(0, gpu, decoder);
        }
    }

    // Run with the library on the search path but no driver.
    static void DriverMissing()
    {
        GpuSampler sampler = null;
        try
        {
            sampler = new GpuSampler();
        }
        catch (NvidiaDriverNotFoundException e)
        {
            Expect(e is DllNotFoundException, "hosts catching DllNotFoundException still catch it");
            Expect(e.Module == "libnvidia-ml.so.1", "names the driver's NVML module: " + e.Module);
            Expect(e.Message.StartsWith("The NVIDIA driver is missing: libnvidia-ml.so.1 could not be loaded ("),
                   "the message names the driver: " + e.Message);
            Console.WriteLine(e.Message);
            return;
        }
        sampler.Dispose();
        throw new Skip("this machine has an NVIDIA driver");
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

        internal static int OneDevice()
        {
            fake_cuda_set_device_count(1);
            return fake_nvml_add_device("0000:01:00.0");
        }

        internal static void Push(int device, bool gpu, ulong timeStamp, uint value)
        {
            fake_nvml_push_sample(device, gpu ? GpuSamples : DecoderSamples, timeStamp, value);
        }

        internal static void FailNextRead(int device, bool gpu)
        {
            fake_nvml_queue_read(device, gpu ? GpuSamples : DecoderSamples, NvmlUnknownError,
                                 0, IntPtr.Zero, 0);
        }
    }

    // Run on the test fakes. The library reads the GPU samples first: when
    // only the decoder read fails they are in the array, the exception says
    // how many, and the next call does not deliver them again.
    static void DecoderReadFailureKeepsGpuValues()
    {
        int device = Fakes.OneDevice();
        for (uint k = 0; k < 5; ++k) Fakes.Push(device, true, 1001 + k, 10 + k);
        Fakes.Push(device, false, 1001, 50);
        Fakes.FailNextRead(device, false);
        using (var sampler = new GpuSampler())
        {
            var gpu = new uint[8];
            var decoder = new uint[8];
            var e = Throws<GpuSamplerException>(() => sampler.GetMetrics(0, gpu, decoder),
                                                "the decoder read fails");
            Expect(e.Result == SamplerResult.Failure, "Failure, got " + e.Result);
            Expect(e.GpuCount == 5, "GpuCount 5, got " + (e.GpuCount?.ToString() ?? "null"));
            for (int i = 0; i < 5; ++i)
            {
                Expect(gpu[i] == 10 + i, "gpu[" + i + "] = " + gpu[i] + ", the GPU sample " + (10 + i));
            }
            MetricCounts next = sampler.GetMetrics(0, gpu, decoder);
            Expect(next.Gpu == 0, "the GPU values came once, got " + next.Gpu + " again");
            Expect(next.Decoder == 1 && decoder[0] == 50, "the decoder sample waited for this call");

            Fakes.FailNextRead(device, true);
            e = Throws<GpuSamplerException>(() => sampler.GetMetrics(0, gpu, decoder),
                                            "the GPU read fails");
            Expect(e.GpuCount == null, "a failed GPU read wrote no count, got " + e.GpuCount);
        }
    }
}
