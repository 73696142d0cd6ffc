// What a POSIX system says about its sockets.
#include "serve/system_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>

namespace system_sockets {

// The descriptors open now, or -1 when the system does not say.
long OpenDescriptors() {
  DIR *folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  long entries = 0;
  while (readdir(folder) != nullptr) ++entries;
  closedir(folder);
  return entries - 3;  // ".", ".." and the folder's own
}

// As many connections as the descriptor limit leaves room for, beside
// what the tool holds now and `reserved`; at least one.
size_t ConnectionLimit(size_t most, long reserved) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= static_cast<rlim_t>(1) << 30) {
    return most;
  }
  long open = OpenDescriptors();
  long room = static_cast<long>(limit.rlim_cur) -
              (open < 0 ? reserved : open) - reserved;
  return room < 1 ? 1 : room < static_cast<long>(most) ? static_cast<size_t>(room)
                                                       : most;
}

bool IsLocalBroadcast(uint32_t ip) {
  struct ifaddrs *interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (struct ifaddrs *i = interfaces; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr ||
        i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    uint32_t address = ntohl(
        reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(
        reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
    // A /31 or /32 has no broadcast address.
    found = (~mask) > 1 && (address | ~mask) == ip;
  }
  freeifaddrs(interfaces);
  return found;
}

}  // namespace system_sockets
