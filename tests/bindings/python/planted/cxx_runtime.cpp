// A library that needs the C++ runtime's own symbol versions (GLIBCXX,
// CXXABI), which a manylinux wheel may not.
#include <stdexcept>

extern "C" __attribute__((visibility("default"))) void planted_throw(int n) {
  if (n < 0) throw std::runtime_error("negative");
}
