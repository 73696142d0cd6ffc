// Ctrl-C, a service manager's stop and a closed terminal, as signals.
#include "stop_handler.h"

#include <signal.h>

#include <initializer_list>

namespace {

void OnSignal(int) { stopRequested = 1; }

}  // namespace

// A closed terminal (SIGHUP) ends the run as Ctrl-C and a service
// manager's stop do: between two reads, nothing half written left behind.
void InstallStopHandler() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(stop, &action, nullptr);
  }
}
