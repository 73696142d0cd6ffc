// Plain decimal numbers, as the tools read them from options and settings.
#ifndef GPUSAMPLER_TOOLS_DECIMAL_H
#define GPUSAMPLER_TOOLS_DECIMAL_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

// Digits only: no sign, no spaces, no exponent; leading zeros of any count.
// False outside [low, high].
inline bool ReadDecimal(const std::string &text, uint64_t low, uint64_t high,
                        uint64_t *number) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // The zeros in front say nothing; what is left is the number's length.
  size_t first = text.find_first_not_of('0');
  std::string digits = first == std::string::npos ? "0" : text.substr(first);
  if (digits.size() > 20) return false;
  errno = 0;
  unsigned long long value = strtoull(digits.c_str(), nullptr, 10);
  if (errno != 0 || value < low || value > high) return false;
  *number = value;
  return true;
}

#endif
