// GpuSamplerMeter: every device of a sampler of its own, as OpenTelemetry's
// hardware metrics, through System.Diagnostics.Metrics (net8.0 and later).
#nullable enable
#if NET8_0_OR_GREATER
using System;
using System.Collections.Generic;
using System.Diagnostics.Metrics;

namespace GpuSampling
{
    /// <summary>
    /// A <see cref="Meter"/> named "GpuSampling" that owns a
    /// <see cref="GpuSampler"/> and reads every device at each collection:
    /// <list type="bullet">
    /// <item><c>hw.gpu.utilization</c> (gauge, unit <c>1</c>): the busy share,
    /// 0 to 1, weighted by time, since the previous reading, from the
    /// samples' timestamps; 0 for an idle GPU (no samples). Tagged
    /// <c>hw.gpu.task</c> = <c>general</c> (the GPU) or <c>decoder</c>; a
    /// device without decoder sampling has no decoder series.</item>
    /// <item><c>hw.gpu.memory.usage</c> and <c>hw.gpu.memory.limit</c>
    /// (unit <c>By</c>): memory in use and in all, in bytes.</item>
    /// </list>
    /// Every series is tagged <c>hw.id</c> (the device's UUID) and
    /// <c>hw.name</c> (its PCI bus id). The devices are read at most once per
    /// <see cref="ReadingInterval"/>: listeners that collect within it (an
    /// OpenTelemetry reader and a MeterListener at once) share one reading,
    /// so every listener sees the same values.
    /// </summary>
    public sealed class GpuSamplerMeter : IDisposable
    {
        /// <summary>The meter's name, for <c>AddMeter</c>.</summary>
        public const string MeterName = "GpuSampling";

        readonly GpuSampler sampler;
        readonly object oneReadingAtATime = new object();
        readonly Device[] devices;
        readonly GpuSample[] gpuRoom = new GpuSample[128];
        readonly GpuSample[] decoderRoom = new GpuSample[128];
        long lastReadingTicks = long.MinValue;
        bool disposed;

        sealed class Device
        {
            internal Device(int cuda, string uuid, string busId)
            {
                Cuda = cuda;
                Tags = new[]
                {
                    new KeyValuePair<string, object?>("hw.id", uuid),
                    new KeyValuePair<string, object?>("hw.name", busId),
                };
            }

            internal int Cuda { get; }
            internal KeyValuePair<string, object?>[] Tags { get; }
            internal Stream General { get; } = new Stream();
            internal Stream Decoder { get; } = new Stream();
            internal bool HasDecoder { get; set; } = true;
            internal MemoryBytes Memory { get; set; }
            internal bool MemoryRead { get; set; }
        }

        // One stream's busy share since the previous reading. Times are
        // the samples' clock, in microseconds; 0 before the first.
        sealed class Stream
        {
            // The latest sample's timestamp: the next one's busy time runs
            // from there.
            internal ulong LastSample { get; set; }
            // Where the previous reading's window ended.
            internal ulong WindowEnd { get; set; }
            internal double Share { get; set; }
        }

        /// <summary>Makes the meter and its sampler, with readings at most once a second.</summary>
        /// <exception cref="NvidiaDriverNotFoundException">the NVIDIA driver is missing</exception>
        /// <exception cref="DllNotFoundException">gpusampler's own library is missing</exception>
        /// <exception cref="GpuSamplerException">the library is older than 1.1.0, or could not create a sampler</exception>
        public GpuSamplerMeter() : this(TimeSpan.FromSeconds(1))
        {
        }

        /// <summary>Makes the meter and its sampler.</summary>
        /// <param name="readingInterval">Collections within this time of a reading share it.</param>
        /// <exception cref="NvidiaDriverNotFoundException">the NVIDIA driver is missing</exception>
        /// <exception cref="DllNotFoundException">gpusampler's own library is missing</exception>
        /// <exception cref="GpuSamplerException">the library is older than 1.1.0, or could not create a sampler</exception>
        public GpuSamplerMeter(TimeSpan readingInterval)
        {
            ReadingInterval = readingInterval;
            sampler = new GpuSampler();
            try
            {
                var found = new List<Device>();
                for (int cuda = 0; cuda < sampler.DeviceCount; ++cuda)
                {
                    found.Add(new Device(cuda, sampler.GetUuid(cuda), sampler.GetBusId(cuda)));
                }
                devices = found.ToArray();
                Meter = new Meter(MeterName, typeof(GpuSamplerMeter).Assembly.GetName().Version?.ToString());
                Meter.CreateObservableGauge("hw.gpu.utilization", ObserveUtilization, "1",
                    "The GPU's busy share since the previous reading, by task");
                Meter.CreateObservableUpDownCounter("hw.gpu.memory.usage", () => ObserveMemory(false), "By",
                    "The GPU's memory in use, the driver's reserve included");
                Meter.CreateObservableUpDownCounter("hw.gpu.memory.limit", () => ObserveMemory(true), "By",
                    "The GPU's memory in all");
            }
            catch
            {
                sampler.Dispose();
                throw;
            }
        }

        /// <summary>The meter whose instruments are read; named "GpuSampling".</summary>
        public Meter Meter { get; }

        /// <summary>Collections within this time of a reading share it.</summary>
        public TimeSpan ReadingInterval { get; }

        /// <summary>The sampler the meter reads, for its Diagnostic event.</summary>
        public GpuSampler Sampler => sampler;

        /// <summary>Disposes of the meter and its sampler.</summary>
        public void Dispose()
        {
            lock (oneReadingAtATime)
            {
                if (disposed) return;
                disposed = true;
                Meter.Dispose();
                sampler.Dispose();
            }
        }

        List<Measurement<double>> ObserveUtilization()
        {
            var measured = new List<Measurement<double>>();
            lock (oneReadingAtATime)
            {
                if (!ReadIfDue()) return measured;
                foreach (Device device in devices)
                {
                    measured.Add(new Measurement<double>(device.General.Share, WithTask(device, "general")));
                    if (device.HasDecoder)
                    {
                        measured.Add(new Measurement<double>(device.Decoder.Share, WithTask(device, "decoder")));
                    }
                }
            }
            return measured;
        }

        List<Measurement<long>> ObserveMemory(bool total)
        {
            var measured = new List<Measurement<long>>();
            lock (oneReadingAtATime)
            {
                if (!ReadIfDue()) return measured;
                foreach (Device device in devices)
                {
                    if (!device.MemoryRead) continue;
                    ulong bytes = total ? device.Memory.Total : device.Memory.Used;
                    measured.Add(new Measurement<long>((long)bytes, device.Tags));
                }
            }
            return measured;
        }

        static KeyValuePair<string, object?>[] WithTask(Device device, string task)
        {
            return new[]
            {
                device.Tags[0], device.Tags[1],
                new KeyValuePair<string, object?>("hw.gpu.task", task),
            };
        }

        // Reads every device unless a reading is still fresh; false once
        // disposed of.
        bool ReadIfDue()
        {
            if (disposed) return false;
            long now = DateTime.UtcNow.Ticks;
            if (lastReadingTicks != long.MinValue && now - lastReadingTicks < ReadingInterval.Ticks) return true;
            lastReadingTicks = now;
            // The samples' clock is the driver's: microseconds of the wall
            // clock, as NVML stamps them.
            ulong nowUs = (ulong)((now - DateTime.UnixEpoch.Ticks) / TimeSpan.TicksPerMicrosecond);
            foreach (Device device in devices)
            {
                ReadDevice(device, nowUs);
            }
            return true;
        }

        void ReadDevice(Device device, ulong nowUs)
        {
            double gpuBusy = 0, decoderBusy = 0;
            bool gpuFailed = false;
            // Drains the device: every sample since the previous reading.
            for (int read = 0; read < 100; ++read)
            {
                GpuSample[] decoder = device.HasDecoder ? decoderRoom : Array.Empty<GpuSample>();
                if (!sampler.TryGetSamples(device.Cuda, gpuRoom, decoder, out SampleCounts counts)
                    && counts.GpuResult != SamplerResult.Success)
                {
                    gpuFailed = true;
                    break;
                }
                if (counts.DecoderResult == SamplerResult.MetricNotSupported) device.HasDecoder = false;
                gpuBusy += Busy(device.General, gpuRoom, counts.Gpu);
                if (counts.DecoderResult == SamplerResult.Success)
                {
                    decoderBusy += Busy(device.Decoder, decoderRoom, counts.Decoder);
                }
                if (counts.Gpu < gpuRoom.Length && counts.Decoder < decoder.Length) break;
                if (counts.Gpu < gpuRoom.Length && decoder.Length == 0) break;
            }
            device.General.Share = Share(device.General, gpuFailed ? 0 : gpuBusy, nowUs);
            device.Decoder.Share = Share(device.Decoder, decoderBusy, nowUs);
            device.MemoryRead = sampler.TryGetMemoryBytes(device.Cuda, out MemoryBytes memory);
            device.Memory = memory;
        }

        // The busy time of new samples: each one's value over the time since
        // the sample before it. The first sample ever only starts the clock.
        static double Busy(Stream stream, GpuSample[] samples, int count)
        {
            double busy = 0;
            for (int i = 0; i < count; ++i)
            {
                ulong stamp = samples[i].TimestampMicroseconds;
                if (stream.LastSample == 0)
                {
                    stream.WindowEnd = stamp;
                }
                else if (stamp > stream.LastSample)
                {
                    busy += (stamp - stream.LastSample) * (samples[i].Value / 100.0);
                }
                if (stamp > stream.LastSample) stream.LastSample = stamp;
            }
            return busy;
        }

        // The busy share of the time from the previous reading (or the first
        // sample) to now; the window then ends at now.
        static double Share(Stream stream, double busy, ulong nowUs)
        {
            ulong from = stream.WindowEnd;
            if (from == 0) return 0; // no sample yet: idle
            stream.WindowEnd = Math.Max(nowUs, from);
            if (nowUs <= from) return busy > 0 ? 1 : 0;
            double share = busy / (nowUs - from);
            return share > 1 ? 1 : share;
        }
    }
}
#endif
