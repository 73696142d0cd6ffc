/*
 * Turns the figures of one interval into text: table rows, CSV rows, JSON lines or Prometheus
 * series. WriteReport is the way in and hands the call to the writer of the chosen format. The
 * table, CSV and JSON writers go device by device and share the helpers that turn results, samples
 * and memory into texts, differing mainly in the placeholder for a missing value. The Prometheus
 * writer turns the loops round, going metric by metric and over the devices within each. Nothing
 * is remembered between calls, so the caller decides when a header is due.
 */
#include "report.h"

#include <inttypes.h>
#include <time.h>

// Folds one more batch into the running figures, so an interval may be added in several calls.
// Adding 20 and 50, then 80, leaves count 3, sum 150 and max 80, from which Mean() gives 50. With
// n at 0 nothing changes and `values` is not read.
void SampleSummary::Add(const uint32_t *values, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // The sum has 64 bits, so even the largest 32-bit count of the largest 32-bit values fits.
    sum += values[i];
    if (values[i] > max) max = values[i];
  }
  count += n;
}

// These names go into the output of every format, so renaming one changes what readers of the CSV,
// JSON and metric labels must match.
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
      // A code without a case still gets a usable text: 42 becomes "Result42".
      return "Result" + std::to_string(result);
  }
}

namespace {

// The wall-clock time in UTC: `iso` 2026-12-22T17:15:33.250Z, else the
// table's 17:15:33.250.
std::string FormatTime(int64_t milliseconds, bool iso) {
  // Whole seconds go through the calendar functions, and the remainder is appended further down:
  // 1500 is second 1 and ".500".
  time_t seconds = static_cast<time_t>(milliseconds / 1000);
  struct tm utc = {};
#if defined(_WIN32)
  // The Windows function takes the result first and the POSIX one takes it last. Both fill the
  // caller's struct instead of a shared static one.
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  // The returned length excludes the terminator, so it is the offset where the milliseconds go.
  // The longer form has 24 characters in the end, well within the buffer.
  size_t length = strftime(text, sizeof text,
                           iso ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &utc);
  // The zero padding matters: 7 milliseconds must read ".007", since ".7" would be 700.
  snprintf(text + length, sizeof text - length, ".%03d%s",
           static_cast<int>(milliseconds % 1000), iso ? "Z" : "");
  return text;
}

// The figures of the row's statuses in order: "Success" when all succeeded.
SamplerResult FirstFailure(const DeviceFigures &d) {
  // The order of this list settles which failure wins: when decoder and memory both failed, the
  // decoder's result is returned.
  for (SamplerResult result : {d.gpu.result, d.decoder.result, d.memoryResult}) {
    if (result != SAMPLER_SUCCESS) return result;
  }
  return SAMPLER_SUCCESS;
}

// The table's status: one name when every figure agrees, else each failure
// with the figures it concerns, "MetricNotSupported (gpu, decoder)".
std::string TableStatus(const DeviceFigures &d) {
  // This also takes care of the row where all succeeded, for which the loop below would leave the
  // text empty. Past this point at least one figure has failed.
  if (d.gpu.result == d.decoder.result && d.gpu.result == d.memoryResult) {
    return ResultName(d.gpu.result);
  }
  const struct {
    const char *name;
    SamplerResult result;
  } figures[] = {{"gpu", d.gpu.result},
                 {"decoder", d.decoder.result},
                 {"memory", d.memoryResult}};
  std::string text;
  // Marks the figures already listed under an earlier one's result, so a failure that two of them
  // share is named once.
  bool done[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (done[i] || figures[i].result == SAMPLER_SUCCESS) continue;
    if (!text.empty()) text += ", ";
    text += ResultName(figures[i].result) + " (";
    // Starting at i is enough, because an earlier figure with the same result would have marked
    // this one as done. With gpu and memory unsupported and the decoder failing, the text is
    // "MetricNotSupported (gpu, memory), Failure (decoder)".
    for (int j = i; j < 3; ++j) {
      if (figures[j].result != figures[i].result) continue;
      text += std::string(j == i ? "" : ", ") + figures[j].name;
      done[j] = true;
    }
    text += ")";
  }
  return text;
}

// Count, mean and maximum as texts: `none` for what the figure lacks (all
// three when it failed; mean and maximum when it has no samples).
struct SummaryTexts {
  std::string count, mean, max;
};

SummaryTexts Texts(const Utilization &figure, const char *none) {
  // The result decides alone: samples that were delivered before or after a failed read in the
  // same interval are not shown.
  if (figure.result != SAMPLER_SUCCESS) return {none, none, none};
  const SampleSummary &s = figure.samples;
  // Zero samples is a real answer and is printed, but Mean() and max would both be 0 here and look
  // like measured values.
  if (s.count == 0) return {"0", none, none};
  char mean[32];
  // Two decimals: samples of 10, 20 and 20 give "16.67".
  snprintf(mean, sizeof mean, "%.2f", s.Mean());
  return {std::to_string(s.count), mean, std::to_string(s.max)};
}

// `format` must hold exactly one floating-point conversion, since the percentage is the only
// argument passed with it. The callers use it to choose the number of decimals.
std::string MemoryText(const DeviceFigures &d, const char *format,
                       const char *none) {
  if (d.memoryResult != SAMPLER_SUCCESS) return none;
  char text[32];
  snprintf(text, sizeof text, format, d.memoryUsedPercent);
  return text;
}

void WriteTable(FILE *out, const IntervalTime &time,
                const std::vector<DeviceFigures> &devices, bool withHeader) {
  // Header and rows share this one format, which keeps them aligned. Every column is a string, so
  // numbers are turned into text first and a "-" can stand in a numeric column. The widths are
  // minimums: a longer text is not cut but pushes the rest of its row to the right.
  const char *row = "%-12s %6s %6s %8s %7s %6s %8s %7s %9s  %s\n";
  if (withHeader) {
    fprintf(out, row, "time_utc", "device", "gpu_n", "gpu_mean", "gpu_max",
            "dec_n", "dec_mean", "dec_max", "memory_%", "status");
  }
  // Formatted once before the loop, so all rows of an interval carry the same time and can be
  // grouped by it.
  std::string when = FormatTime(time.endMilliseconds, false);
  for (const DeviceFigures &d : devices) {
    SummaryTexts gpu = Texts(d.gpu, "-"), decoder = Texts(d.decoder, "-");
    // The temporary strings live until the fprintf call is over, so their c_str() pointers are
    // valid for as long as it reads them.
    fprintf(out, row, when.c_str(), std::to_string(d.device).c_str(),
            gpu.count.c_str(), gpu.mean.c_str(), gpu.max.c_str(),
            decoder.count.c_str(), decoder.mean.c_str(), decoder.max.c_str(),
            MemoryText(d, "%.1f", "-").c_str(), TableStatus(d).c_str());
  }
}

void WriteCsv(FILE *out, const IntervalTime &time,
              const std::vector<DeviceFigures> &devices, bool withHeader) {
  // The names here and the arguments of the row below must stay in the same order, 16 of each.
  if (withHeader) {
    fputs("time,interval,seconds,device,bus_id,status,gpu_status,"
          "gpu_samples,gpu_mean,gpu_max,decoder_status,decoder_samples,"
          "decoder_mean,decoder_max,memory_status,memory_used_percent\n",
          out);
  }
  std::string when = FormatTime(time.endMilliseconds, true);
  for (const DeviceFigures &d : devices) {
    // A missing value becomes an empty field between its commas, so each row keeps its number of
    // columns.
    SummaryTexts gpu = Texts(d.gpu, ""), decoder = Texts(d.decoder, "");
    // The status column repeats the first failure among gpu, decoder and memory, so a reader can
    // filter on one column and look at the three others for detail.
    fprintf(out,
            "%s,%" PRIu64 ",%.3f,%" PRId32 ",%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,"
            "%s,%s\n",
            when.c_str(), time.number, time.seconds, d.device, d.busId.c_str(),
            ResultName(FirstFailure(d)).c_str(),
            ResultName(d.gpu.result).c_str(), gpu.count.c_str(),
            gpu.mean.c_str(), gpu.max.c_str(),
            ResultName(d.decoder.result).c_str(), decoder.count.c_str(),
            decoder.mean.c_str(), decoder.max.c_str(),
            ResultName(d.memoryResult).c_str(),
            MemoryText(d, "%.2f", "").c_str());
  }
}

// Takes no header flag, because each line carries its own keys.
void WriteJsonl(FILE *out, const IntervalTime &time,
                const std::vector<DeviceFigures> &devices) {
  std::string when = FormatTime(time.endMilliseconds, true);
  for (const DeviceFigures &d : devices) {
    // The number texts are printed without quotes, so "null" arrives as JSON's null and not as a
    // string.
    SummaryTexts gpu = Texts(d.gpu, "null"), decoder = Texts(d.decoder, "null");
    fprintf(out,
            "{\"time\":\"%s\",\"interval\":%" PRIu64
            ",\"seconds\":%.3f,\"device\":%" PRId32
            ",\"bus_id\":\"%s\",\"status\":\"%s\",\"gpu_status\":\"%s\","
            "\"gpu_samples\":%s,\"gpu_mean\":%s,\"gpu_max\":%s,"
            "\"decoder_status\":\"%s\",\"decoder_samples\":%s,"
            "\"decoder_mean\":%s,\"decoder_max\":%s,\"memory_status\":\"%s\","
            "\"memory_used_percent\":%s}\n",
            when.c_str(), time.number, time.seconds, d.device,
            d.busId.c_str(), ResultName(FirstFailure(d)).c_str(),
            ResultName(d.gpu.result).c_str(), gpu.count.c_str(),
            gpu.mean.c_str(), gpu.max.c_str(),
            ResultName(d.decoder.result).c_str(), decoder.count.c_str(),
            decoder.mean.c_str(), decoder.max.c_str(),
            ResultName(d.memoryResult).c_str(),
            MemoryText(d, "%.2f", "null").c_str());
  }
}

// Prometheus's text exposition format: one family after another, each
// with its HELP and TYPE and a series per device.
class Exposition {
 public:
  // Keeps a reference to the devices and not a copy, so the vector must outlive this object.
  Exposition(FILE *out, const std::vector<DeviceFigures> &devices)
      : out_(out), devices_(devices) {}

  // `digits`: significant digits of the values, enough for what they hold.
  template <typename Value>
  void Family(const char *name, const char *type, const char *help,
              Value value, int digits = 15) {
    // HELP and TYPE wait for the first device that has a value, so a family without any leaves no
    // trace in the output.
    bool headed = false;
    for (const DeviceFigures &d : devices_) {
      double number = 0;
      // The callback returns false to leave a device out; `number` is used only after it returned
      // true.
      if (!value(d, &number)) continue;
      if (!headed) {
        fprintf(out_, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
        headed = true;
      }
      fprintf(out_, "%s{%s} %.*g\n", name, Labels(d).c_str(), digits, number);
    }
  }

  // Written apart from Family because each device has three series here, with two labels more. The
  // status name is itself a label, so a figure whose result changes moves on to another series.
  void Statuses() {
    fputs("# HELP gpusampler_status_code The library's result for the "
          "figure in the last interval: 0 success, named by the status "
          "label.\n# TYPE gpusampler_status_code gauge\n",
          out_);
    for (const DeviceFigures &d : devices_) {
      const struct {
        const char *figure;
        SamplerResult result;
      } figures[] = {{"gpu", d.gpu.result},
                     {"decoder", d.decoder.result},
                     {"memory", d.memoryResult}};
      for (const auto &f : figures) {
        fprintf(out_,
                "gpusampler_status_code{%s,figure=\"%s\",status=\"%s\"} "
                "%" PRId32 "\n",
                Labels(d).c_str(), f.figure, ResultName(f.result).c_str(),
                f.result);
      }
    }
  }

 private:
  // The pairs come without braces, so that a caller can put further labels after them.
  static std::string Labels(const DeviceFigures &d) {
    return "cuda_device=\"" + std::to_string(d.device) + "\",pci_bus_id=\"" +
           d.busId + "\"";
  }

  FILE *out_;
  const std::vector<DeviceFigures> &devices_;
};

// Mean or maximum of a figure as a 0-1 ratio, when it has samples.
bool Ratio(const Utilization &figure, bool mean, double *number) {
  // On false, `number` is left as it was. Otherwise a highest sample of 87 percent becomes 0.87.
  if (figure.result != SAMPLER_SUCCESS || figure.samples.count == 0) {
    return false;
  }
  *number = (mean ? figure.samples.Mean() : figure.samples.max) / 100.0;
  return true;
}

void WritePrometheus(FILE *out, const IntervalTime &time,
                     const std::vector<DeviceFigures> &devices) {
  Exposition e(out, devices);
  e.Family("gpusampler_gpu_utilization_mean_ratio", "gauge",
           "Mean of the GPU utilization samples of the last interval (0 to "
           "1); absent when it had none.",
           [](const DeviceFigures &d, double *n) {
             return Ratio(d.gpu, true, n);
           });
  e.Family("gpusampler_gpu_utilization_max_ratio", "gauge",
           "Highest GPU utilization sample of the last interval (0 to 1); "
           "absent when it had none.",
           [](const DeviceFigures &d, double *n) {
             return Ratio(d.gpu, false, n);
           });
  e.Family("gpusampler_decoder_utilization_mean_ratio", "gauge",
           "Mean of the video decoder utilization samples of the last "
           "interval (0 to 1); absent when it had none.",
           [](const DeviceFigures &d, double *n) {
             return Ratio(d.decoder, true, n);
           });
  e.Family("gpusampler_decoder_utilization_max_ratio", "gauge",
           "Highest video decoder utilization sample of the last interval "
           "(0 to 1); absent when it had none.",
           [](const DeviceFigures &d, double *n) {
             return Ratio(d.decoder, false, n);
           });
  e.Family("gpusampler_gpu_samples_total", "counter",
           "GPU utilization samples delivered since the watch began.",
           [](const DeviceFigures &d, double *n) {
             *n = static_cast<double>(d.gpu.total);
             // The total is given even when the figure failed, since StartInterval does not touch
             // it and the counter stays meaningful.
             return true;
           });
  e.Family("gpusampler_decoder_samples_total", "counter",
           "Video decoder utilization samples delivered since the watch "
           "began.",
           [](const DeviceFigures &d, double *n) {
             *n = static_cast<double>(d.decoder.total);
             return true;
           });
  // The percentage is a float, hence the 6 digits at the end of this call: 41.7 divided by 100
  // would show as 0.417000007629395 with the default 15.
  e.Family("gpusampler_memory_used_ratio", "gauge",
           "Share of the device's memory in use at the end of the last "
           "interval (0 to 1).",
           [](const DeviceFigures &d, double *n) {
             if (d.memoryResult != SAMPLER_SUCCESS) return false;
             *n = static_cast<double>(d.memoryUsedPercent) / 100.0;
             return true;
           },
           6);
  e.Statuses();
  // The callback ignores the device, so the same length is repeated under each device's labels and
  // nothing is printed when there are no devices.
  e.Family("gpusampler_interval_seconds", "gauge",
           "Length of the last interval, stalls included.",
           [&time](const DeviceFigures &, double *n) {
             *n = time.seconds;
             return true;
           });
  // Such a time has ten digits before the point and three after it, which the default of 15
  // significant digits keeps whole.
  e.Family("gpusampler_interval_end_timestamp_seconds", "gauge",
           "Wall-clock time at the end of the last interval, in seconds "
           "since 1970 UTC.",
           [&time](const DeviceFigures &, double *n) {
             *n = static_cast<double>(time.endMilliseconds) / 1000.0;
             return true;
           });
}

}  // namespace

void WriteReport(FILE *out, Format format, const IntervalTime &time,
                 const std::vector<DeviceFigures> &devices, bool withHeader) {
  // `withHeader` matters to the table and CSV alone. There is no default case, so a value outside
  // these four prints nothing.
  switch (format) {
    case Format::kTable:
      WriteTable(out, time, devices, withHeader);
      break;
    case Format::kCsv:
      WriteCsv(out, time, devices, withHeader);
      break;
    case Format::kJsonl:
      WriteJsonl(out, time, devices);
      break;
    case Format::kPrometheus:
      WritePrometheus(out, time, devices);
      break;
  }
}
