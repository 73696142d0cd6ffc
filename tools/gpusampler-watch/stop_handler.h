// A stop asked for by the user or the system, which ends the run between
// two steps (stop_handler_posix.cpp, stop_handler_windows.cpp).
#ifndef GPUSAMPLER_WATCH_STOP_HANDLER_H
#define GPUSAMPLER_WATCH_STOP_HANDLER_H

#include <signal.h>

extern volatile sig_atomic_t stopRequested;

void InstallStopHandler();

#endif
