#include "report.h"

#include <inttypes.h>

void SampleSummary::Add(const uint32_t *values, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    sum += values[i];
    if (values[i] > max) max = values[i];
  }
  count += n;
}

const char *ResultName(SamplerResult result, char *spare, size_t spareSize) {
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
      snprintf(spare, spareSize, "Result%" PRId32, result);
      return spare;
  }
}

void Report::Begin() {
  switch (format_) {
    case Format::kTable:
      fprintf(out_, "%8s %6s %6s %8s %7s %6s %8s %7s %9s\n", "interval",
              "device", "gpu_n", "gpu_mean", "gpu_max", "dec_n", "dec_mean",
              "dec_max", "memory_%");
      break;
    case Format::kCsv:
      fprintf(out_,
              "interval,device,status,gpu_samples,gpu_mean,gpu_max,"
              "decoder_samples,decoder_mean,decoder_max,memory_used_percent\n");
      break;
    case Format::kJsonl:
      break;
  }
  fflush(out_);
}

void Report::Row(const DeviceFigures &figures) {
  char spare[32];
  const char *status = ResultName(figures.result, spare, sizeof spare);
  switch (format_) {
    case Format::kTable:
      TableRow(figures, status);
      break;
    case Format::kCsv:
      CsvRow(figures, status);
      break;
    case Format::kJsonl:
      JsonRow(figures, status);
      break;
  }
}

namespace {

// Mean and maximum mean nothing without samples: `none` stands for them.
void PrintSummary(FILE *out, const SampleSummary &summary, const char *format,
                  const char *none) {
  if (summary.count == 0) {
    fprintf(out, format, summary.count, none, none);
    return;
  }
  char mean[32], max[16];
  snprintf(mean, sizeof mean, "%.2f", summary.Mean());
  snprintf(max, sizeof max, "%" PRIu32, summary.max);
  fprintf(out, format, summary.count, mean, max);
}

}  // namespace

void Report::TableRow(const DeviceFigures &figures, const char *status) {
  if (figures.result != SAMPLER_SUCCESS) {
    fprintf(out_, "device %" PRId32 ": %s\n", figures.device, status);
    return;
  }
  fprintf(out_, "%8" PRIu64 " %6" PRId32, figures.interval, figures.device);
  PrintSummary(out_, figures.gpu, " %6" PRIu32 " %8s %7s", "-");
  PrintSummary(out_, figures.decoder, " %6" PRIu32 " %8s %7s", "-");
  fprintf(out_, " %9.1f\n", figures.memoryUsedPercent);
}

void Report::CsvRow(const DeviceFigures &figures, const char *status) {
  fprintf(out_, "%" PRIu64 ",%" PRId32 ",%s", figures.interval, figures.device,
          status);
  if (figures.result != SAMPLER_SUCCESS) {
    fprintf(out_, ",,,,,,,\n");
    return;
  }
  PrintSummary(out_, figures.gpu, ",%" PRIu32 ",%s,%s", "");
  PrintSummary(out_, figures.decoder, ",%" PRIu32 ",%s,%s", "");
  fprintf(out_, ",%.2f\n", figures.memoryUsedPercent);
}

void Report::JsonRow(const DeviceFigures &figures, const char *status) {
  fprintf(out_,
          "{\"interval\":%" PRIu64 ",\"device\":%" PRId32 ",\"status\":\"%s\"",
          figures.interval, figures.device, status);
  if (figures.result != SAMPLER_SUCCESS) {
    fprintf(out_, "}\n");
    return;
  }
  PrintSummary(out_, figures.gpu,
               ",\"gpu_samples\":%" PRIu32 ",\"gpu_mean\":%s,\"gpu_max\":%s",
               "null");
  PrintSummary(out_, figures.decoder,
               ",\"decoder_samples\":%" PRIu32
               ",\"decoder_mean\":%s,\"decoder_max\":%s",
               "null");
  fprintf(out_, ",\"memory_used_percent\":%.2f}\n", figures.memoryUsedPercent);
}
