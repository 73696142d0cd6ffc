using System;

namespace GpuSampling
{
    /// <summary>A device's memory in bytes: in use (the driver's reserve included) and in all.</summary>
    public readonly struct MemoryBytes : IEquatable<MemoryBytes>
    {
        /// <summary>Memory of <paramref name="total"/> bytes with <paramref name="used"/> in use.</summary>
        /// <param name="used">Bytes in use.</param>
        /// <param name="total">Bytes in all.</param>
        public MemoryBytes(ulong used, ulong total)
        {
            Used = used;
            Total = total;
        }

        /// <summary>Bytes in use, the driver's reserve included.</summary>
        public ulong Used { get; }
        /// <summary>Bytes in all.</summary>
        public ulong Total { get; }

        /// <summary>Whether both are equal.</summary>
        /// <param name="other">The other.</param>
        /// <returns>True when they are equal.</returns>
        public bool Equals(MemoryBytes other) => Used == other.Used && Total == other.Total;
        /// <summary>Whether <paramref name="obj"/> is equal MemoryBytes.</summary>
        /// <param name="obj">The other object.</param>
        /// <returns>True when it is equal.</returns>
        public override bool Equals(object? obj) => obj is MemoryBytes other && Equals(other);
        /// <summary>A hash of both.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode() => unchecked(Used.GetHashCode() * 397 ^ Total.GetHashCode());
        /// <summary>"used of total bytes".</summary>
        /// <returns>The text.</returns>
        public override string ToString() => Used + " of " + Total + " bytes";
        /// <summary>Whether two are equal.</summary>
        /// <param name="left">One.</param>
        /// <param name="right">The other.</param>
        /// <returns>True when they are equal.</returns>
        public static bool operator ==(MemoryBytes left, MemoryBytes right) => left.Equals(right);
        /// <summary>Whether two differ.</summary>
        /// <param name="left">One.</param>
        /// <param name="right">The other.</param>
        /// <returns>True when they differ.</returns>
        public static bool operator !=(MemoryBytes left, MemoryBytes right) => !left.Equals(right);
    }
}
