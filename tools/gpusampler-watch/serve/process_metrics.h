// The process_* families that Prometheus' own client libraries give every
// exporter, for --listen: what the tool itself costs its machine.
#ifndef GPUSAMPLER_WATCH_PROCESS_METRICS_H
#define GPUSAMPLER_WATCH_PROCESS_METRICS_H

#include <string>

// CPU seconds, resident and virtual memory, start time, and open and most
// descriptors (on Windows: handles, and no limit), as exposition text. A
// figure the system does not give is left out.
std::string ProcessMetrics();

#endif
