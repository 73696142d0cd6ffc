// --format jsonl: one JSON object per device and interval.
#include <inttypes.h>

#include "report/report.h"

// The unnamed bool is the header flag of the CSV writer's signature, which has no use here because
// each object carries its own keys.
void WriteJsonl(FILE *out, const IntervalTime &time, const MachineInfo &,
                const std::vector<DeviceFigures> &devices, bool) {
  std::string when = FormatTime(time.endMilliseconds, true);
  for (const DeviceFigures &d : devices) {
    // These texts are printed without quotes, so a missing value becomes JSON's null and not a
    // string.
    SummaryTexts gpu = Texts(d.gpu, time.seconds, "null"),
                 decoder = Texts(d.decoder, time.seconds, "null");
    // JsonString brings its own quotes, so bus_id has none in the format, while the status names
    // are quoted here. Adding quotes around bus_id would break the object.
    fprintf(out,
            "{\"time\":\"%s\",\"interval\":%" PRIu64
            ",\"seconds\":%.3f,\"device\":%" PRId32
            ",\"bus_id\":%s,\"status\":\"%s\",\"gpu_status\":\"%s\","
            "\"gpu_samples\":%s,\"gpu_mean\":%s,\"gpu_busy\":%s,\"gpu_max\":%s,"
            "\"decoder_status\":\"%s\",\"decoder_samples\":%s,"
            "\"decoder_mean\":%s,\"decoder_busy\":%s,\"decoder_max\":%s,"
            "\"memory_status\":\"%s\","
            "\"memory_used_percent\":%s}\n",
            when.c_str(), time.number, time.seconds, d.device,
            JsonString(d.busId).c_str(), StatusName(d).c_str(),
            ResultName(d.gpu.result).c_str(), gpu.count.c_str(),
            gpu.mean.c_str(), gpu.busy.c_str(), gpu.max.c_str(),
            ResultName(d.decoder.result).c_str(), decoder.count.c_str(),
            decoder.mean.c_str(), decoder.busy.c_str(), decoder.max.c_str(),
            ResultName(d.memoryResult).c_str(),
            MemoryText(d, "%.2f", "null").c_str());
  }
}
