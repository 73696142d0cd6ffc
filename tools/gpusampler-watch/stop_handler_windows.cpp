// Ctrl-C and Ctrl-Break, as a Windows console gives them.
#include "stop_handler.h"

#include <windows.h>

namespace {

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopRequested = 1;
  return TRUE;
}

}  // namespace

void InstallStopHandler() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
