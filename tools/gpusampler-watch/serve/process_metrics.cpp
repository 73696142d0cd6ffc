/*
 * Appends a metric's help, type and single unlabelled sample to the caller's text.
 */
#include "serve/process_families.h"

#include <stdio.h>

namespace process_families {

void Family(std::string *text, const char *name, const char *type,
            const char *help, double value) {
  char number[48];
  // Seventeen significant digits let a double read back exactly: 0.1 becomes 0.10000000000000001.
  snprintf(number, sizeof number, "%.17g", value);
  *text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name +
           " " + type + "\n" + name + " " + number + "\n";
}

}  // namespace process_families
