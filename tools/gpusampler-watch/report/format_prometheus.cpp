// --format prometheus, and what --listen serves: Prometheus's text
// exposition format.
#include <inttypes.h>

#include "report/formats.h"

#ifndef GPUSAMPLER_WATCH_VERSION
// Applies only when the build does not define the version. A definition from outside must be a
// string literal, because it is handed to Escaped as text.
#define GPUSAMPLER_WATCH_VERSION ""
#endif

namespace {

// A label value as the exposition format wants it: backslash, quote and
// newline escaped. Text from the driver that is not printable ASCII becomes
// '?', so that an odd name cannot make the whole scrape unreadable.
std::string Escaped(const std::string &text) {
  std::string escaped;
  for (char c : text) {
    // Each input character is looked at once, so a backslash added here is not escaped again: a"b
    // becomes a\"b.
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      // Two characters are written, a backslash and an n, since a real newline would end the
      // series line. This test must come before the next one, which would turn the newline into
      // '?'.
      escaped += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 ||
               static_cast<unsigned char>(c) > 0x7e) {
      // The replacement works byte by byte, so a letter that takes two bytes in UTF-8 shows as two
      // question marks.
      escaped += '?';
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// What names a device on every data series: NVML's UUID and the bus id,
// which stay when CUDA numbers the devices otherwise. The ordinal and the
// name are in device_info alone.
std::string DeviceLabels(const DeviceFigures &d) {
  // Returned without braces, so that callers can append labels of their own. Both texts are
  // escaped here already.
  return "uuid=\"" + Escaped(d.uuid) + "\",pci_bus_id=\"" + Escaped(d.busId) +
         "\"";
}

// A whole number of percent as a ratio, exactly: 1234 is 12.34.
std::string PercentAsRatio(uint64_t percent) {
  // Integer arithmetic avoids the rounding of a double however large the total grows. The padding
  // to two digits is needed: 105 must give 1.05 and not 1.5.
  char text[32];
  snprintf(text, sizeof text, "%" PRIu64 ".%02" PRIu64, percent / 100,
           percent % 100);
  return text;
}

// `digits` counts significant digits, not decimals, and %g drops trailing zeros: 0.50 is printed
// as 0.5.
std::string Number(double value, int digits = 15) {
  char text[40];
  snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// The exposition, one family after another, each with its HELP and TYPE.
class Exposition {
 public:
  // Text is only ever appended, so the order of calls is the order of the output: call this first,
  // then Series for that family before the next one starts.
  void Family(const char *name, const char *type, const char *help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name +
             " " + type + "\n";
  }
  // `labels` goes in as it is, so its values must have been escaped before. When it is empty the
  // braces are left out as well.
  void Series(const std::string &name, const std::string &labels,
              const std::string &value) {
    text_ += labels.empty() ? name + " " + value + "\n"
                            : name + "{" + labels + "} " + value + "\n";
  }
  // A reference that can be changed, so that the finished text can be moved out; the object should
  // not be used after that.
  std::string &text() { return text_; }

 private:
  std::string text_;
};

// The samples of a figure since the start, as a summary without quantiles:
// rate(_sum) / rate(_count) is their mean over any window.
void Summary(Exposition *e, const char *name, const char *help,
             const std::vector<DeviceFigures> &devices,
             const Utilization DeviceFigures::*figure) {
  // The member pointer picks the figure, so gpu and decoder share this code. A device whose figure
  // failed in the interval still gets both series, because the totals outlast it.
  e->Family(name, "summary", help);
  for (const DeviceFigures &d : devices) {
    const Utilization &u = d.*figure;
    // The total adds up whole percents, while the metric is a ratio. Samples of 20, 50 and 80 give
    // a sum of 1.50 and a count of 3, hence a mean of 0.5.
    e->Series(std::string(name) + "_sum", DeviceLabels(d),
              PercentAsRatio(u.totalSum));
    e->Series(std::string(name) + "_count", DeviceLabels(d),
              std::to_string(u.total));
  }
}

// A figure's seconds since the start, as a counter.
void Seconds(Exposition *e, const char *name, const char *help,
             const std::vector<DeviceFigures> &devices,
             const Utilization DeviceFigures::*figure,
             const double Utilization::*seconds) {
  e->Family(name, "counter", help);
  for (const DeviceFigures &d : devices) {
    // The first pointer picks the figure within the device, the second picks the field within that
    // figure.
    e->Series(name, DeviceLabels(d), Number((d.*figure).*seconds));
  }
}

// The interval's mean or maximum of a figure, 0 to 1. An interval without
// samples is an idle engine, which the driver does not sample: 0. A figure
// that failed has none.
void Interval(Exposition *e, const char *name, const char *help,
              const std::vector<DeviceFigures> &devices,
              const Utilization DeviceFigures::*figure, bool mean) {
  e->Family(name, "gauge", help);
  for (const DeviceFigures &d : devices) {
    const Utilization &u = d.*figure;
    // Only this device's series is left out; the family's HELP and TYPE are in the text even when
    // no device has a value.
    if (u.result != SAMPLER_SUCCESS) continue;
    // A mean can have any fraction and goes through a double, while the maximum is a whole percent
    // and is written exactly, 87 as 0.87. Without samples both are 0 with no special case, because
    // Mean() returns 0 for a zero count and max starts at 0.
    e->Series(name, DeviceLabels(d),
              mean ? Number(u.samples.Mean() / 100.0)
                   : PercentAsRatio(u.samples.max));
  }
}

}  // namespace

// Builds the text in two parts. The identities and the totals since the start come first and make
// sense at any time; what describes the last interval follows, once there has been one.
std::string PrometheusText(const IntervalTime &time, const MachineInfo &machine,
                           const std::vector<DeviceFigures> &devices) {
  Exposition e;
  e.Family("gpusampler_build_info", "gauge",
           "The version of gpusampler-watch, in its label; always 1.");
  e.Series("gpusampler_build_info",
           "version=\"" + Escaped(GPUSAMPLER_WATCH_VERSION) + "\"", "1");
  e.Family("gpusampler_driver_info", "gauge",
           "The NVIDIA driver's version as NVML gives it, in its label "
           "(empty when NVML does not say); always 1.");
  e.Series("gpusampler_driver_info",
           "version=\"" + Escaped(machine.driverVersion) + "\"", "1");
  e.Family("gpusampler_device_info", "gauge",
           "Each watched device, its UUID and name as NVML gives them "
           "(empty when NVML does not say); always 1.");
  // The value is a constant 1, so a query can join these labels to another series by uuid and
  // pci_bus_id without changing its number.
  for (const DeviceFigures &d : devices) {
    e.Series("gpusampler_device_info",
             DeviceLabels(d) + ",cuda_device=\"" + std::to_string(d.device) +
                 "\",name=\"" + Escaped(d.name) + "\"",
             "1");
  }
  Seconds(&e, "gpusampler_gpu_busy_seconds_total",
          "Seconds the GPU was busy since the watch began: each sample's "
          "value times the time it covers; rate() is the time-weighted "
          "utilization (0 to 1).",
          devices, &DeviceFigures::gpu, &Utilization::totalBusySeconds);
  Seconds(&e, "gpusampler_decoder_busy_seconds_total",
          "Seconds the video decoder was busy since the watch began: each "
          "sample's value times the time it covers; rate() is the "
          "time-weighted utilization (0 to 1).",
          devices, &DeviceFigures::decoder, &Utilization::totalBusySeconds);
  Seconds(&e, "gpusampler_gpu_lost_seconds_total",
          "Seconds of GPU samples that the driver let go of before the tool "
          "read them (a stall longer than the driver's ring).",
          devices, &DeviceFigures::gpu, &Utilization::totalLostSeconds);
  Seconds(&e, "gpusampler_decoder_lost_seconds_total",
          "Seconds of video decoder samples that the driver let go of before "
          "the tool read them (a stall longer than the driver's ring).",
          devices, &DeviceFigures::decoder, &Utilization::totalLostSeconds);
  Summary(&e, "gpusampler_gpu_utilization_ratio",
          "GPU utilization samples delivered since the watch began (0 to 1 "
          "each): their sum and count, whose rates give the mean of the "
          "samples the driver took, idle time left out.",
          devices, &DeviceFigures::gpu);
  Summary(&e, "gpusampler_decoder_utilization_ratio",
          "Video decoder utilization samples delivered since the watch began "
          "(0 to 1 each): their sum and count, whose rates give the mean of "
          "the samples the driver took, idle time left out.",
          devices, &DeviceFigures::decoder);
  // Intervals count from 1, so 0 means that none has ended yet. Going on would publish the initial
  // zeros as if they had been measured. text() returns a reference, so without the move the string
  // would be copied.
  if (time.number == 0) return std::move(e.text());

  Interval(&e, "gpusampler_gpu_utilization_mean_ratio",
           "Mean of the GPU utilization samples of the last interval (0 to "
           "1); 0 when it had none (an idle GPU).",
           devices, &DeviceFigures::gpu, true);
  Interval(&e, "gpusampler_gpu_utilization_max_ratio",
           "Highest GPU utilization sample of the last interval (0 to 1); 0 "
           "when it had none.",
           devices, &DeviceFigures::gpu, false);
  Interval(&e, "gpusampler_decoder_utilization_mean_ratio",
           "Mean of the video decoder utilization samples of the last "
           "interval (0 to 1); 0 when it had none (an idle decoder).",
           devices, &DeviceFigures::decoder, true);
  Interval(&e, "gpusampler_decoder_utilization_max_ratio",
           "Highest video decoder utilization sample of the last interval (0 "
           "to 1); 0 when it had none.",
           devices, &DeviceFigures::decoder, false);
  e.Family("gpusampler_memory_used_ratio", "gauge",
           "Share of the device's memory in use at the end of the last "
           "interval (0 to 1).");
  for (const DeviceFigures &d : devices) {
    // A device whose memory could not be read has no series in the three memory families, rather
    // than a number that was not measured.
    if (d.memoryResult != SAMPLER_SUCCESS) continue;
    e.Series("gpusampler_memory_used_ratio", DeviceLabels(d),
             Number(d.MemoryUsedPercent() / 100.0, 6));
  }
  e.Family("gpusampler_memory_used_bytes", "gauge",
           "Bytes of the device's memory in use at the end of the last "
           "interval, the driver's reserve included.");
  for (const DeviceFigures &d : devices) {
    if (d.memoryResult != SAMPLER_SUCCESS) continue;
    // Byte counts are printed as integers, so they are neither rounded nor put in exponent form.
    e.Series("gpusampler_memory_used_bytes", DeviceLabels(d),
             std::to_string(d.memoryUsedBytes));
  }
  e.Family("gpusampler_memory_total_bytes", "gauge",
           "Bytes of memory the device has.");
  for (const DeviceFigures &d : devices) {
    if (d.memoryResult != SAMPLER_SUCCESS) continue;
    e.Series("gpusampler_memory_total_bytes", DeviceLabels(d),
             std::to_string(d.memoryTotalBytes));
  }
  e.Family("gpusampler_figure_result", "gauge",
           "The library's result code for the figure in the last interval: "
           "0 success, 1 UnknownCudaDevice, 2 NvmlUninitialized, 3 "
           "NvmlDeviceNotFound, 4 Failure, 5 MetricNotSupported.");
  for (const DeviceFigures &d : devices) {
    for (const FigureResult &f : FigureResults(d)) {
      // The code is the value and not a label, so the series stays the same when the result
      // changes. Successes are included as 0, which gives every device three series here.
      e.Series("gpusampler_figure_result",
               DeviceLabels(d) + ",figure=\"" + f.name + "\"",
               std::to_string(f.result));
    }
  }
  e.Family("gpusampler_device_lost", "gauge",
           "1 when NVML answered that the GPU is lost (GPU_IS_LOST) at the end "
           "of the last interval, else 0.");
  for (const DeviceFigures &d : devices) {
    // Each device has a value here, 0 included, so an alert can compare numbers instead of looking
    // for a missing series.
    e.Series("gpusampler_device_lost", DeviceLabels(d), d.lost ? "1" : "0");
  }
  e.Family("gpusampler_interval_seconds", "gauge",
           "Length of the last interval, stalls included.");
  // The interval belongs to the whole run and not to a device, so it has no labels and appears
  // even when the device list is empty.
  e.Series("gpusampler_interval_seconds", "", Number(time.seconds));
  e.Family("gpusampler_interval_end_timestamp_seconds", "gauge",
           "Wall-clock time at the end of the last interval, in seconds "
           "since 1970 UTC.");
  // Dividing by 1000.0 and not by 1000 keeps the milliseconds as a fraction.
  e.Series("gpusampler_interval_end_timestamp_seconds", "",
           Number(static_cast<double>(time.endMilliseconds) / 1000.0));
  return std::move(e.text());
}

void WritePrometheus(FILE *out, const IntervalTime &time,
                     const MachineInfo &machine,
                     const std::vector<DeviceFigures> &devices, bool) {
  // The text is complete before any of it is written. fputs stops at a NUL byte, but Escaped has
  // turned such bytes in the driver's texts into '?'.
  fputs(PrometheusText(time, machine, devices).c_str(), out);
}
