using System;

namespace GpuSampling
{
    /// <summary>How many values one metrics call wrote to each array.</summary>
    public readonly struct MetricCounts : IEquatable<MetricCounts>
    {
        /// <summary>Counts of values written.</summary>
        /// <param name="gpu">Values written to the GPU utilization array.</param>
        /// <param name="decoder">Values written to the decoder utilization array.</param>
        public MetricCounts(int gpu, int decoder)
        {
            Gpu = gpu;
            Decoder = decoder;
        }

        /// <summary>Values written to the GPU utilization array.</summary>
        public int Gpu { get; }
        /// <summary>Values written to the decoder utilization array.</summary>
        public int Decoder { get; }

        /// <summary>Both counts, for <c>var (gpu, decoder) = counts;</c>.</summary>
        /// <param name="gpu">Values written to the GPU utilization array.</param>
        /// <param name="decoder">Values written to the decoder utilization array.</param>
        public void Deconstruct(out int gpu, out int decoder)
        {
            gpu = Gpu;
            decoder = Decoder;
        }

        /// <summary>Whether both counts are the same.</summary>
        /// <param name="other">The counts to compare with.</param>
        /// <returns>True when Gpu and Decoder are equal.</returns>
        public bool Equals(MetricCounts other) => Gpu == other.Gpu && Decoder == other.Decoder;

        /// <summary>Whether <paramref name="obj"/> is MetricCounts with the same counts.</summary>
        /// <param name="obj">The object to compare with.</param>
        /// <returns>True for equal MetricCounts.</returns>
        public override bool Equals(object? obj) => obj is MetricCounts other && Equals(other);

        /// <summary>A hash of both counts.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode() => unchecked(Gpu * 397 ^ Decoder);

        /// <summary>The counts as text, such as "Gpu 5, Decoder 3".</summary>
        /// <returns>The text.</returns>
        public override string ToString() => "Gpu " + Gpu + ", Decoder " + Decoder;

        /// <summary>Whether both counts are the same.</summary>
        /// <param name="left">The first counts.</param>
        /// <param name="right">The second counts.</param>
        /// <returns>True when Gpu and Decoder are equal.</returns>
        public static bool operator ==(MetricCounts left, MetricCounts right) => left.Equals(right);

        /// <summary>Whether either count differs.</summary>
        /// <param name="left">The first counts.</param>
        /// <param name="right">The second counts.</param>
        /// <returns>True when Gpu or Decoder differ.</returns>
        public static bool operator !=(MetricCounts left, MetricCounts right) => !left.Equals(right);
    }
}
