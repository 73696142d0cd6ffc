using System;

namespace GpuSampling
{
    /// <summary>
    /// What GetSamples wrote: the samples in each span or array, and each
    /// stream's own result (a device without decoder sampling gives its GPU
    /// samples with DecoderResult MetricNotSupported).
    /// </summary>
    public readonly struct SampleCounts : IEquatable<SampleCounts>
    {
        /// <summary>Counts and results of one call.</summary>
        /// <param name="gpu">GPU samples written.</param>
        /// <param name="decoder">Decoder samples written.</param>
        /// <param name="gpuResult">The GPU stream's result.</param>
        /// <param name="decoderResult">The decoder stream's result.</param>
        public SampleCounts(int gpu, int decoder, SamplerResult gpuResult, SamplerResult decoderResult)
        {
            Gpu = gpu;
            Decoder = decoder;
            GpuResult = gpuResult;
            DecoderResult = decoderResult;
        }

        /// <summary>GPU samples written.</summary>
        public int Gpu { get; }
        /// <summary>Decoder samples written.</summary>
        public int Decoder { get; }
        /// <summary>The GPU stream's result.</summary>
        public SamplerResult GpuResult { get; }
        /// <summary>The decoder stream's result: MetricNotSupported on a device without decoder sampling.</summary>
        public SamplerResult DecoderResult { get; }

        /// <summary>Whether both have the same counts and results.</summary>
        /// <param name="other">The other counts.</param>
        /// <returns>True when they are equal.</returns>
        public bool Equals(SampleCounts other) => Gpu == other.Gpu && Decoder == other.Decoder
            && GpuResult == other.GpuResult && DecoderResult == other.DecoderResult;
        /// <summary>Whether <paramref name="obj"/> is equal counts.</summary>
        /// <param name="obj">The other object.</param>
        /// <returns>True when it is equal SampleCounts.</returns>
        public override bool Equals(object? obj) => obj is SampleCounts other && Equals(other);
        /// <summary>A hash of the counts and results.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode() =>
            unchecked(((Gpu * 397 ^ Decoder) * 397 ^ (int)GpuResult) * 397 ^ (int)DecoderResult);
        /// <summary>The counts and results as text.</summary>
        /// <returns>The text.</returns>
        public override string ToString() =>
            "Gpu " + Gpu + " (" + GpuResult + "), Decoder " + Decoder + " (" + DecoderResult + ")";
        /// <summary>Whether two are equal.</summary>
        /// <param name="left">One.</param>
        /// <param name="right">The other.</param>
        /// <returns>True when they are equal.</returns>
        public static bool operator ==(SampleCounts left, SampleCounts right) => left.Equals(right);
        /// <summary>Whether two differ.</summary>
        /// <param name="left">One.</param>
        /// <param name="right">The other.</param>
        /// <returns>True when they differ.</returns>
        public static bool operator !=(SampleCounts left, SampleCounts right) => !left.Equals(right);
    }
}
