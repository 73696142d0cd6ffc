// What each system says about its sockets, for the HTTP endpoint
// (system_sockets_posix.cpp, system_sockets_windows.cpp).
#ifndef GPUSAMPLER_WATCH_SYSTEM_SOCKETS_H
#define GPUSAMPLER_WATCH_SYSTEM_SOCKETS_H

#include <stddef.h>
#include <stdint.h>

namespace system_sockets {

// As many connections as the descriptor limit leaves room for, beside what
// the tool holds now and `reserved`; at most `most`, at least one.
size_t ConnectionLimit(size_t most, long reserved);

// Whether `ip` (in host order) is the broadcast address of a network of
// this machine's (its host part all ones), which binds but never takes a
// connection.
bool IsLocalBroadcast(uint32_t ip);

}  // namespace system_sockets

#endif
