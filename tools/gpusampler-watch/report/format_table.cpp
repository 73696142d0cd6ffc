// --format table: columns for a terminal, under one header line.
#include "report/report.h"

namespace {

// The table's status: one name when every figure agrees, else each failure
// with the figures it concerns, "MetricNotSupported (gpu, decoder)"; a
// lost GPU is "GpuLost".
std::string TableStatus(const DeviceFigures &d) {
  if (d.lost) return StatusName(d);
  // Two comparisons settle all three figures, so three successes give a plain "Success" and three
  // equal failures one bare name.
  if (d.gpu.result == d.decoder.result && d.gpu.result == d.memoryResult) {
    return ResultName(d.gpu.result);
  }
  const std::array<FigureResult, 3> figures = FigureResults(d);
  std::string text;
  std::array<bool, 3> done = {};
  // Each pass opens a group at the first failure not yet shown, and the inner loop gathers later
  // figures with the same result. If gpu and memory are unsupported and decoder succeeded, i = 0
  // gives "MetricNotSupported (gpu, memory)" and done[2] keeps memory from opening a second group.
  for (size_t i = 0; i < figures.size(); ++i) {
    if (done[i] || figures[i].result == SAMPLER_SUCCESS) continue;
    if (!text.empty()) text += ", ";
    text += ResultName(figures[i].result) + " (";
    for (size_t j = i; j < figures.size(); ++j) {
      if (figures[j].result != figures[i].result) continue;
      text += std::string(j == i ? "" : ", ") + figures[j].name;
      done[j] = true;
    }
    text += ")";
  }
  return text;
}

}  // namespace

void WriteTable(FILE *out, const IntervalTime &time, const MachineInfo &,
                const std::vector<DeviceFigures> &devices, bool withHeader) {
  // Every column is a string, so "-" fits where a number is lacking and the header shares the
  // widths. The status comes last, unpadded, because its length varies.
  const char *row = "%-12s %6s %6s %8s %8s %7s %6s %8s %8s %7s %9s  %s\n";
  if (withHeader) {
    fprintf(out, row, "time_utc", "device", "gpu_n", "gpu_mean", "gpu_busy",
            "gpu_max", "dec_n", "dec_mean", "dec_busy", "dec_max", "memory_%",
            "status");
  }
  std::string when = FormatTime(time.endMilliseconds, false);
  for (const DeviceFigures &d : devices) {
    // These stay in variables because fprintf gets pointers into their strings.
    SummaryTexts gpu = Texts(d.gpu, time.seconds, "-"),
                 decoder = Texts(d.decoder, time.seconds, "-");
    fprintf(out, row, when.c_str(), std::to_string(d.device).c_str(),
            gpu.count.c_str(), gpu.mean.c_str(), gpu.busy.c_str(),
            gpu.max.c_str(), decoder.count.c_str(), decoder.mean.c_str(),
            decoder.busy.c_str(), decoder.max.c_str(),
            MemoryText(d, "%.1f", "-").c_str(), TableStatus(d).c_str());
  }
}
