// --format prometheus: Prometheus's text exposition format.
#include <inttypes.h>

#include "report.h"

namespace {

// One family after another, each with its HELP and TYPE and a series per
// device.
class Exposition {
 public:
  // Keeps a reference to the devices, not a copy, so the vector must outlive this object.
  Exposition(FILE *out, const std::vector<DeviceFigures> &devices)
      : out_(out), devices_(devices) {}

  // `digits`: significant digits of the values, enough for what they hold.
  template <typename Value>
  void Family(const char *name, const char *type, const char *help,
              Value value, int digits = 15) {
    // The heading waits for the first value, so a family that no device has a value for writes
    // nothing, not even HELP and TYPE.
    bool headed = false;
    for (const DeviceFigures &d : devices_) {
      double number = 0;
      if (!value(d, &number)) continue;
      if (!headed) {
        fprintf(out_, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
        headed = true;
      }
      // The precision counts significant digits, not decimals: 0.375 prints as 0.375, with no
      // padding.
      fprintf(out_, "%s{%s} %.*g\n", name, Labels(d).c_str(), digits, number);
    }
  }

  // Headed without waiting for a value, unlike Family. Each device gets one series per figure,
  // failed ones included, so a ratio missing elsewhere can be explained by its status here.
  void Statuses() {
    fputs("# HELP gpusampler_status_code The library's result for the "
          "figure in the last interval: 0 success, named by the status "
          "label.\n# TYPE gpusampler_status_code gauge\n",
          out_);
    for (const DeviceFigures &d : devices_) {
      for (const FigureResult &f : FigureResults(d)) {
        fprintf(out_,
                "gpusampler_status_code{%s,figure=\"%s\",status=\"%s\"} "
                "%" PRId32 "\n",
                Labels(d).c_str(), f.name, ResultName(f.result).c_str(),
                f.result);
      }
    }
  }

 private:
  // Returned without braces, so that Statuses can append its own labels. A device whose bus id is
  // unknown keeps the label with an empty value.
  static std::string Labels(const DeviceFigures &d) {
    return "cuda_device=\"" + std::to_string(d.device) + "\",pci_bus_id=\"" +
           d.busId + "\"";
  }

  FILE *out_;
  const std::vector<DeviceFigures> &devices_;
};

// Mean or maximum of a figure as a 0-1 ratio, when it has samples.
bool Ratio(const Utilization &figure, bool mean, double *number) {
  // No samples is not the same as idle: the series is left out rather than written as 0. Samples
  // of 20 and 60 give a maximum ratio of 0.6.
  if (figure.result != SAMPLER_SUCCESS || figure.samples.count == 0) {
    return false;
  }
  *number = (mean ? figure.samples.Mean() : figure.samples.max) / 100.0;
  return true;
}

}  // namespace

// The unnamed last parameter, whether a heading is due, is not used: this format writes its
// headings on every call.
void WritePrometheus(FILE *out, const IntervalTime &time,
                     const std::vector<DeviceFigures> &devices, bool) {
  Exposition e(out, devices);
  e.Family("gpusampler_gpu_utilization_mean_ratio", "gauge",
           "Mean of the GPU utilization samples of the last interval (0 to "
           "1); absent when it had none.",
           [](const DeviceFigures &d, double *n) {
             // False from Ratio drops only this device's series; the others are still written.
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
             // Depends on the decoder's own result, so it can be present while the GPU ratio is
             // absent, and the other way round.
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
             // Written even when the figure failed or had no new samples, so that the counter does
             // not vanish between scrapes.
             return true;
           });
  e.Family("gpusampler_decoder_samples_total", "counter",
           "Video decoder utilization samples delivered since the watch "
           "began.",
           [](const DeviceFigures &d, double *n) {
             *n = static_cast<double>(d.decoder.total);
             return true;
           });
  e.Family("gpusampler_memory_used_ratio", "gauge",
           "Share of the device's memory in use at the end of the last "
           "interval (0 to 1).",
           [](const DeviceFigures &d, double *n) {
             // After a failed read the percentage is not used, and the series is absent.
             if (d.memoryResult != SAMPLER_SUCCESS) return false;
             *n = static_cast<double>(d.memoryUsedPercent) / 100.0;
             // 37.5 percent becomes 0.375. The 6 digits below replace the default of 15 for this
             // family.
             return true;
           },
           6);
  // Placed between two families, as the format wants the lines of one metric kept together.
  e.Statuses();
  e.Family("gpusampler_interval_seconds", "gauge",
           "Length of the last interval, stalls included.",
           [&time](const DeviceFigures &, double *n) {
             *n = time.seconds;
             // The same length for every device, repeated under each one's labels.
             return true;
           });
  e.Family("gpusampler_interval_end_timestamp_seconds", "gauge",
           "Wall-clock time at the end of the last interval, in seconds "
           "since 1970 UTC.",
           [&time](const DeviceFigures &, double *n) {
             *n = static_cast<double>(time.endMilliseconds) / 1000.0;
             // The default 15 digits matter here: 1700000000123 ms becomes 1700000000.123, which
             // takes 13, while 6 digits would round it to 1.7e+09.
             return true;
           });
}
