/*
 * Turns bus-id text into four numbers, so that addresses compare by value and not by spelling:
 * "0000:10:00.0" and "10:0.0" name the same device. ParseBusId collects up to four hex fields and
 * the separators between them, then uses both to tell which form was written. The caller's address
 * is written only on success.
 */
#include "bus_id.h"

namespace sim {

namespace {

// One hex field of a bus id: at least one digit, at most 32 bits' worth.
// Returns the first character after it, or null when there is no field.
const char *ParseHexField(const char *text, uint32_t *value) {
  uint32_t result = 0;
  int digits = 0;
  for (;; ++text, ++digits) {
    char c = *text;
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    // Checked before the shift, since a result above 0x0fffffff would lose its top four bits.
    // Leading zeros do not count against the width.
    if (result > (UINT32_MAX >> 4)) return nullptr;
    result = (result << 4) | digit;
  }
  if (digits == 0) return nullptr;
  *value = result;
  return text;
}

}  // namespace

bool ParseBusId(const char *text, BusAddress *address) {
  if (text == nullptr) return false;
  uint32_t fields[4] = {};
  char separators[3] = {};
  int count = 0;
  const char *at = text;
  for (;;) {
    at = ParseHexField(at, &fields[count]);
    if (at == nullptr) return false;
    ++count;
    if (*at == '\0') break;
    // With four fields read, another separator must end the parse: going on would write past the
    // end of both arrays.
    if (count == 4 || (*at != ':' && *at != '.')) return false;
    separators[count - 1] = *at++;
  }
  BusAddress parsed = {};
  if (count == 4 && separators[0] == ':' && separators[1] == ':' &&
      separators[2] == '.') {
    parsed = BusAddress{fields[0], fields[1], fields[2], fields[3]};
  } else if (count == 3 && separators[0] == ':' && separators[1] == ':') {
    parsed = BusAddress{fields[0], fields[1], fields[2], 0};
  } else if (count == 3 && separators[0] == ':' && separators[1] == '.') {
    parsed = BusAddress{0, fields[0], fields[1], fields[2]};
  } else {
    return false;
  }
  *address = parsed;
  return true;
}

bool SameBusAddress(const BusAddress &a, const BusAddress &b) {
  return a.domain == b.domain && a.bus == b.bus && a.device == b.device &&
         a.function == b.function;
}

}  // namespace sim
