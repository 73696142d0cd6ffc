// --listen: the Prometheus exposition of the last completed interval over
// HTTP, served on a thread of its own so that a scrape neither waits for
// the interval loop nor polls: every scraper sees the same figures.
#ifndef GPUSAMPLER_WATCH_METRICS_SERVER_H
#define GPUSAMPLER_WATCH_METRICS_SERVER_H

#include <chrono>
#include <memory>
#include <string>

#include "options.h"

enum class ListenResult {
  kListening,
  kBadAddress,  // not an address of this machine, or not permitted
  kInUse,       // another socket listens there
};

class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();  // stops serving

  // Binds and listens at once, so that a wrong address is refused before
  // anything is polled; `why` is set unless it listens.
  ListenResult Listen(const ListenAddress &address, std::string *why);

  // Serves `exposition` from now on. /health answers 200 while the last
  // publication is less than two `interval`s old. The connections it
  // takes fit in the descriptor limit, beside what the tool holds now.
  void Start(std::chrono::steady_clock::duration interval,
             std::string exposition);

  // What scrapes serve from now on: the figures of an interval just ended.
  void Publish(std::string exposition);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#endif
