// --format csv: one header line, then a row per device and interval.
#include <inttypes.h>

#include "report/report.h"

void WriteCsv(FILE *out, const IntervalTime &time, const MachineInfo &,
              const std::vector<DeviceFigures> &devices, bool withHeader) {
  // The names must match the arguments of the row below in number and order, 18 of each.
  if (withHeader) {
    fputs("time,interval,seconds,device,bus_id,status,gpu_status,"
          "gpu_samples,gpu_mean,gpu_busy,gpu_max,decoder_status,"
          "decoder_samples,decoder_mean,decoder_busy,decoder_max,"
          "memory_status,memory_used_percent\n",
          out);
  }
  std::string when = FormatTime(time.endMilliseconds, true);
  for (const DeviceFigures &d : devices) {
    // The interval's length is passed along with each figure, and the empty text keeps a missing
    // value's field in place between its commas.
    SummaryTexts gpu = Texts(d.gpu, time.seconds, ""),
                 decoder = Texts(d.decoder, time.seconds, "");
    // The bus id is the one text here that comes from the driver, so it alone goes through
    // CsvField; a comma in it would otherwise shift all the columns after it.
    fprintf(out,
            "%s,%" PRIu64 ",%.3f,%" PRId32 ",%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,"
            "%s,%s,%s,%s\n",
            when.c_str(), time.number, time.seconds, d.device,
            CsvField(d.busId).c_str(), StatusName(d).c_str(),
            ResultName(d.gpu.result).c_str(), gpu.count.c_str(),
            gpu.mean.c_str(), gpu.busy.c_str(), gpu.max.c_str(),
            ResultName(d.decoder.result).c_str(), decoder.count.c_str(),
            decoder.mean.c_str(), decoder.busy.c_str(), decoder.max.c_str(),
            ResultName(d.memoryResult).c_str(),
            MemoryText(d, "%.2f", "").c_str());
  }
}
