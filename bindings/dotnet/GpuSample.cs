using System;
using System.Runtime.InteropServices;

namespace GpuSampling
{
    /// <summary>
    /// One utilization sample: the driver's timestamp in microseconds
    /// (increasing; its origin is the driver's) and the value in percent,
    /// 0 to 100. The layout is the library's SamplerSample.
    /// </summary>
    [StructLayout(LayoutKind.Sequential)]
    public readonly struct GpuSample : IEquatable<GpuSample>
    {
        readonly ulong timestampMicroseconds;
        readonly uint value;

        /// <summary>A sample taken at <paramref name="timestampMicroseconds"/> with <paramref name="value"/> percent.</summary>
        /// <param name="timestampMicroseconds">The driver's timestamp, in microseconds.</param>
        /// <param name="value">The utilization, in percent.</param>
        public GpuSample(ulong timestampMicroseconds, uint value)
        {
            this.timestampMicroseconds = timestampMicroseconds;
            this.value = value;
        }

        /// <summary>The driver's timestamp of the sample, in microseconds.</summary>
        public ulong TimestampMicroseconds => timestampMicroseconds;
        /// <summary>The utilization, in percent, 0 to 100.</summary>
        public uint Value => value;

        /// <summary>Whether both samples have the same timestamp and value.</summary>
        /// <param name="other">The other sample.</param>
        /// <returns>True when they are equal.</returns>
        public bool Equals(GpuSample other) =>
            timestampMicroseconds == other.timestampMicroseconds && value == other.value;
        /// <summary>Whether <paramref name="obj"/> is an equal sample.</summary>
        /// <param name="obj">The other object.</param>
        /// <returns>True when it is an equal GpuSample.</returns>
        public override bool Equals(object? obj) => obj is GpuSample other && Equals(other);
        /// <summary>A hash of the timestamp and value.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode() => unchecked(timestampMicroseconds.GetHashCode() * 397 ^ (int)value);
        /// <summary>"value% at timestamp us".</summary>
        /// <returns>The text.</returns>
        public override string ToString() => value + "% at " + timestampMicroseconds + " us";
        /// <summary>Whether two samples are equal.</summary>
        /// <param name="left">One sample.</param>
        /// <param name="right">The other.</param>
        /// <returns>True when they are equal.</returns>
        public static bool operator ==(GpuSample left, GpuSample right) => left.Equals(right);
        /// <summary>Whether two samples differ.</summary>
        /// <param name="left">One sample.</param>
        /// <param name="right">The other.</param>
        /// <returns>True when they differ.</returns>
        public static bool operator !=(GpuSample left, GpuSample right) => !left.Equals(right);
    }
}
