// What Windows says about its sockets.
#include "serve/system_sockets.h"

namespace system_sockets {

// Sockets are no C runtime descriptors there: nothing else runs short.
size_t ConnectionLimit(size_t most, long) { return most; }

bool IsLocalBroadcast(uint32_t) { return false; }

}  // namespace system_sockets
