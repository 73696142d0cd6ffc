/*
 * Turns the driver's utilization samples into counts, busy time and lost time, and turns those
 * figures into the texts that reports print. StartInterval clears the interval's figures; each
 * read then runs StartRead, one or more Deliver calls and EndRead. Deliver teaches SamplePeriod
 * the gaps between samples, and the learned period decides how much time a sample covers and
 * whether a read lost any. The text functions only read the finished figures, and check a figure's
 * result before they show its numbers.
 */
#include "report/report.h"

#include <time.h>

#include <algorithm>

#include "quote.h"

void SampleSummary::Add(uint32_t value) {
  sum += value;
  if (value > max) max = value;
  ++count;
}

void SamplePeriod::Observe(uint64_t gapUs) {
  // Once kGaps gaps are held, the newest overwrites the oldest.
  gaps_[seen_ % kGaps] = gapUs;
  ++seen_;
  size_t n = std::min(seen_, kGaps);
  // nth_element reorders what it works on, so it gets a copy: gaps_ must keep its order of arrival
  // for the overwriting above.
  std::array<uint64_t, kGaps> sorted = gaps_;
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.begin() + n);
  // For an even n this is the upper of the two middle gaps: 100 and 300 give 300.
  periodUs_ = sorted[n / 2];
}

double Utilization::Covered(uint64_t gapUs) const {
  uint64_t period = period_.Us();
  // Compares with 1.5 periods in whole numbers. For a period of 20000, a gap of 30000 counts in
  // full, while 30001 counts as 20000.
  uint64_t covered = 2 * gapUs <= 3 * period ? gapUs : period;
  return static_cast<double>(covered) / 1e6;
}

void Utilization::Deliver(const SamplerSample *delivered, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const SamplerSample &sample = delivered[i];
    samples.Add(sample.value);
    ++total;
    totalSum += sample.value;
    // The library gives each stream's samples oldest first; a timestamp
    // that does not move on covers nothing.
    if (lastUs_ != 0 && sample.timestampUs > lastUs_) {
      uint64_t gap = sample.timestampUs - lastUs_;
      // Observed before Covered is asked, so the period is never 0 there; a first gap is its own
      // median and counts in full.
      period_.Observe(gap);
      // A value of 50 over a covered gap of 20000 us adds 0.01 busy seconds.
      double busy = sample.value / 100.0 * Covered(gap);
      busySeconds += busy;
      totalBusySeconds += busy;
      // Only the read's first sample has a gap that reaches back to an earlier read, which is
      // where samples can have been dropped.
      if (readCount_ == 0) readGapUs_ = gap;
    }
    // Never moves back, so an older timestamp cannot stretch the next gap.
    if (sample.timestampUs > lastUs_) lastUs_ = sample.timestampUs;
    ++readCount_;
  }
}

void Utilization::StartRead() {
  readCount_ = 0;
  readGapUs_ = 0;
}

void Utilization::EndRead() {
  uint64_t period = period_.Us();
  // With a period of 20000 us, 100 samples after a gap of 500000 us count 0.48 s as lost. The one
  // period taken off is the time the read's first sample covers.
  if (readCount_ >= kDriverRingSamples && period > 0 &&
      2 * readGapUs_ > 3 * period) {
    totalLostSeconds += static_cast<double>(readGapUs_ - period) / 1e6;
  }
}

void Utilization::ForgetHistory() {
  // The interval's own samples and busy seconds stay; StartInterval clears those.
  total = totalSum = 0;
  totalBusySeconds = totalLostSeconds = 0;
}

void Utilization::StartInterval() {
  result = SAMPLER_SUCCESS;
  samples = SampleSummary();
  busySeconds = 0;
}

std::string ResultName(SamplerResult result) {
  switch (result) {
    case SAMPLER_SUCCESS:
      return "Success";
    case SAMPLER_UNKNOWN_CUDA_DEVICE:
      return "UnknownCudaDevice";
    case SAMPLER_NVML_UNINITIALIZED:
      return "NvmlUninitialized";
    case SAMPLER_NVML_DEVICE_NOT_FOUND:
      return "NvmlDeviceNotFound";
    case SAMPLER_FAILURE:
      return "Failure";
    case SAMPLER_METRIC_NOT_SUPPORTED:
      return "MetricNotSupported";
    default:
      return "Result" + std::to_string(result);
  }
}

std::string FormatTime(int64_t milliseconds, bool iso) {
  time_t seconds = static_cast<time_t>(milliseconds / 1000);
  struct tm utc = {};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  size_t length = strftime(text, sizeof text,
                           iso ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &utc);
  // strftime has no milliseconds, so they are written over its terminator, zero-padded: 33250 ms
  // ends in "33.250".
  snprintf(text + length, sizeof text - length, ".%03d%s",
           static_cast<int>(milliseconds % 1000), iso ? "Z" : "");
  return text;
}

std::array<FigureResult, 3> FigureResults(const DeviceFigures &d) {
  return {{{"gpu", d.gpu.result},
           {"decoder", d.decoder.result},
           {"memory", d.memoryResult}}};
}

SamplerResult FirstFailure(const DeviceFigures &d) {
  for (const FigureResult &figure : FigureResults(d)) {
    if (figure.result != SAMPLER_SUCCESS) return figure.result;
  }
  return SAMPLER_SUCCESS;
}

std::string StatusName(const DeviceFigures &d) {
  return d.lost ? "GpuLost" : ResultName(FirstFailure(d));
}

SummaryTexts Texts(const Utilization &figure, double seconds, const char *none) {
  // A failure hides the figure even if other reads of the interval brought samples.
  if (figure.result != SAMPLER_SUCCESS) return {none, none, none, none};
  char busy[32];
  // Half a busy second in an interval of 2 s gives "25.00"; an interval of no length gives "0.00"
  // rather than a division by zero.
  snprintf(busy, sizeof busy, "%.2f",
           seconds > 0 ? 100.0 * figure.busySeconds / seconds : 0.0);
  const SampleSummary &s = figure.samples;
  if (s.count == 0) return {"0", none, busy, none};
  char mean[32];
  snprintf(mean, sizeof mean, "%.2f", s.Mean());
  return {std::to_string(s.count), mean, busy, std::to_string(s.max)};
}

std::string MemoryText(const DeviceFigures &d, const char *format,
                       const char *none) {
  if (d.memoryResult != SAMPLER_SUCCESS) return none;
  char text[32];
  // `format` must take exactly one double.
  snprintf(text, sizeof text, format, d.MemoryUsedPercent());
  return text;
}

std::string CsvField(const std::string &text) {
  std::string shown = Escape(text);
  // Tested after escaping, so the quoting applies to the text as it will be shown: a"b,c becomes
  // "a""b,c".
  if (shown.find_first_of(",\"") == std::string::npos) return shown;
  std::string quoted = "\"";
  for (char c : shown) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

std::string JsonString(const std::string &text) {
  std::string out = "\"";
  // No step in the loop header: each pass moves on by the whole character it handled.
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : quote_detail::CharacterLength(text, i);
    unsigned next = i + 1 < text.size()
                        ? static_cast<unsigned char>(text[i + 1])
                        : 0;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      quote_detail::AppendHex(&out, "\\u%04x", c);
    } else if (length == 0) {
      out += "\\ufffd";
      // Moves past the one bad byte; with length left at 0 the loop would never end.
      length = 1;
    } else if (length == 2 && c == 0xC2 && next < 0xA0) {
      quote_detail::AppendHex(&out, "\\u%04x", next);  // a C1 control
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out + "\"";
}
