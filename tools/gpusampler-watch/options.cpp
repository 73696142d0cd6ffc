/*
 * Turns the command line into an Options and writes the help and refusal texts, with one table,
 * kOptions, behind all of it. ParseOptions looks each argument up in the table and hands the value
 * that follows to a small reader for that option. A reader that returns false makes ParseOptions
 * build its error through Refusal, which gives the same accepted values that Usage prints. Parsing
 * ends at the first argument it cannot take, so the Options may by then be partly filled and is
 * meant for use only after a true return.
 */
#include "options.h"

#include <stdlib.h>

#include "decimal.h"
#include "quote.h"

namespace {

// Each option once: --help and the refusals of bad values say the same,
// and a test holds the README's table to it.
struct OptionInfo {
  // FindOption compares this whole, dashes included, so --count=3 is an unknown option and the
  // value has to be the next argument.
  const char *name;
  // Only Usage reads this. ParseOptions does not learn from it that an option is a flag: a flag
  // needs its own branch there, ahead of the check for a value.
  const char *value;    // null for a flag
  const char *meaning;  // lines of the help, '\n' between them
  const char *byDefault;
  const char *accepts;  // null: the names of the formats
};

// The help lists options in this order. An entry added here also needs a branch in ParseOptions,
// or its value lands in the last else and is stored as the library path.
const OptionInfo kOptions[] = {
    {"--interval", "SECONDS",
     "length of an interval; the library is read at least once\n"
     "a second whatever its length",
     "1", "0.001 to 86400 seconds, in decimal"},
    {"--devices", "LIST", "CUDA ordinals to watch",
     "every ordinal from 0 up to the first the library\n"
     "does not know, at most 0 to 63",
     "ordinals from 0 to 2147483647, comma-separated,\n"
     "each once"},
    {"--count", "N", "stop after N intervals",
     "until Ctrl-C, SIGTERM or SIGHUP", "1 to 18446744073709551615"},
    {"--format", "FORMAT", "what each interval prints", "table", nullptr},
    {"--output", "FILE",
     "replace FILE with each interval's report, written beside\n"
     "it and renamed over it; nothing goes to standard output;\n"
     "a link is followed once, at start",
     "standard output",
     "a regular file or a new one, in a folder the\n"
     "tool can write to; not a file the tool has\n"
     "loaded, nor one another tool writes"},
    {"--listen", "ADDR:PORT",
     "serve the last interval's figures in Prometheus's format\n"
     "at http://ADDR:PORT/metrics, with /health; standard\n"
     "output then gets reports only with --format",
     "no server",
     "127.0.0.1:PORT, [::1]:PORT or :PORT (every\n"
     "address), a numeric address and a port from 1\n"
     "to 65535"},
    {"--simulate", nullptr, "watch the simulated driver shipped with the tool",
     "off (the NVIDIA driver)", "no value"},
    {"--library", "PATH", "the gpusampler library to load",
     "beside the program, in its installed or built\n"
     "place, then the loader's search",
     "a path to the library"},
    {"--help", nullptr, "print this and exit", "off", "no value"},
};

// What the option accepts, as --help gives it.
std::string Accepts(const OptionInfo &option) {
  return option.accepts == nullptr ? FormatNames() : option.accepts;
}

// What the option accepts, on one line.
std::string AcceptsOnOneLine(const OptionInfo &option) {
  std::string text = Accepts(option);
  // The line breaks in the table suit the columns of the help; a refusal has to stay on one line.
  for (char &c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// "--interval, --devices, ..." for the refusal of an unknown option.
std::string KnownNames() {
  std::string names;
  for (const OptionInfo &option : kOptions) {
    names += std::string(names.empty() ? "" : ", ") + option.name;
  }
  return names;
}

const OptionInfo *FindOption(const std::string &name) {
  for (const OptionInfo &option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Appends `lead`, then `text`'s lines, each after the first indented by
// `indent` columns.
void AppendLines(std::string *usage, std::string lead, size_t indent,
                 const char *text) {
  // The terminator ends a line just as '\n' does, so the last line is written before the return.
  // With the lead "x: " and an indent of 3, "a\nb" gives "x: a" and then "   b".
  for (const char *c = text;; ++c) {
    if (*c != '\n' && *c != '\0') {
      lead += *c;
      continue;
    }
    *usage += lead + "\n";
    if (*c == '\0') return;
    lead.assign(indent, ' ');
  }
}

constexpr char kDigits[] = "0123456789";

// Decimal seconds such as 2, 0.25 or .5: no sign, exponent or hex. The
// limits are compared on the digits, before the text becomes a double that
// may round onto a limit (0.00099999999999999999999 is below the shortest).
bool ReadInterval(const std::string &text, double *seconds) {
  size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  // Without a point the fraction must be set empty by hand: npos + 1 wraps to 0, and substr would
  // return the whole text again.
  std::string fraction =
      point == std::string::npos ? std::string() : text.substr(point + 1);
  // A second point ends up in the fraction and is refused there, as are signs and exponents. The
  // sum of the sizes refuses an empty text and a lone point.
  if (whole.find_first_not_of(kDigits) != std::string::npos ||
      fraction.find_first_not_of(kDigits) != std::string::npos ||
      whole.size() + fraction.size() == 0) {
    return false;
  }
  // The limits: 0.001 and 86400 seconds (a long interval is read in many
  // shorter reads).
  constexpr uint64_t kLongest = 86400;
  constexpr size_t kShortestDigits = 3;  // 0.001: the third decimal
  uint64_t wholeSeconds = 0;
  // An empty whole part, as in .5, is read as 0. The upper limit here leaves only the fraction to
  // be checked at 86400 itself.
  if (!ReadDecimal(whole.empty() ? "0" : whole, 0, kLongest, &wholeSeconds)) {
    return false;
  }
  // An empty fraction counts as zero, so 86400 and 86400.0 pass while 86400.001 is too long.
  bool fractionIsZero = fraction.find_first_not_of('0') == std::string::npos;
  bool tooLong = wholeSeconds == kLongest && !fractionIsZero;
  // With no whole seconds, one of the first three decimals must not be zero: 0.001 passes, 0.0009
  // has "000" there and is too short.
  bool tooShort = wholeSeconds == 0 &&
                  fraction.substr(0, kShortestDigits).find_first_not_of('0') ==
                      std::string::npos;
  if (tooLong || tooShort) return false;
  *seconds = strtod(text.c_str(), nullptr);
  return true;
}

// False with `repeated` set when an ordinal comes twice.
bool ReadDevices(const std::string &list, std::vector<int32_t> *devices,
                 std::string *repeated) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // After the last comma, npos minus start is still large enough for substr to take the rest of
    // the list. In "0,2" the items start at 0 and 2.
    std::string item = list.substr(start, comma - start);
    uint64_t ordinal = 0;
    // The limit of INT32_MAX keeps the casts below from changing the value.
    if (!ReadDecimal(item, 0, INT32_MAX, &ordinal)) return false;
    for (int32_t seen : *devices) {
      if (seen == static_cast<int32_t>(ordinal)) {
        *repeated = item;
        return false;
      }
    }
    // Ordinals keep the order given, and those read before a bad item stay in the list.
    devices->push_back(static_cast<int32_t>(ordinal));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Four decimal numbers from 0 to 255 with dots between: the one spelling
// of an IPv4 address, where some systems also take hex and fewer parts.
bool IsDottedQuad(const std::string &host) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = host.find('.', start);
    // The dot must be missing at the fourth part and only there: 1.2.3 fails at its third part,
    // 1.2.3.4.5 at its fourth.
    if ((dot == std::string::npos) != (part == 3)) return false;
    std::string digits = host.substr(start, dot - start);
    uint64_t value = 0;
    if (digits.size() > 3 || !ReadDecimal(digits, 0, 255, &value)) {
      return false;
    }
    start = dot + 1;
  }
  return true;
}

// ADDR:PORT, [ADDR]:PORT or :PORT; whether an IPv6 ADDR is an address is
// the server's to say when it binds.
bool ReadListen(const std::string &text, ListenAddress *address) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // [::1]:9100 splits into [::1] and 9100.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  bool ipv6 = host.find(':') != std::string::npos;
  if (ipv6 != bracketed || (bracketed && host.empty()) ||
      host.find_first_of("[] ") != std::string::npos ||
      (!ipv6 && !host.empty() && !IsDottedQuad(host))) {
    return false;
  }
  uint64_t port = 0;
  if (!ReadDecimal(text.substr(colon + 1), 1, 65535, &port)) return false;
  *address = ListenAddress{host, ipv6, static_cast<uint16_t>(port)};
  return true;
}

bool ReadFormat(const std::string &text, const Format **format) {
  const Format *found = FindFormat(text);
  if (found != nullptr) *format = found;
  return found != nullptr;
}

}  // namespace

std::string Usage() {
  constexpr size_t kColumn = 22;
  const std::string column(kColumn, ' ');
  std::string usage =
      "usage: gpusampler-watch [OPTION]...\n"
      "Polls each device through the library and prints, per device and\n"
      "interval, the number, mean and maximum of the new GPU and decoder\n"
      "utilization samples and the memory in use, each figure with its\n"
      "status.\n"
      "\n";
  for (const OptionInfo &option : kOptions) {
    std::string lead = std::string("  ") + option.name;
    if (option.value != nullptr) lead += std::string(" ") + option.value;
    // Pads to the column where the text starts, or adds one space when the lead already reaches
    // it. "  --interval SECONDS" is 20 characters long and gets two spaces.
    lead.resize(lead.size() < kColumn ? kColumn : lead.size() + 1, ' ');
    AppendLines(&usage, lead, kColumn, option.meaning);
    // The 9 is the length of "default: " and of "accepts: ", so that further lines align under the
    // first word of the text.
    AppendLines(&usage, column + "default: ", kColumn + 9, option.byDefault);
    AppendLines(&usage, column + "accepts: ", kColumn + 9,
                Accepts(option).c_str());
  }
  usage += "\nFormats of --format:\n";
  for (size_t i = 0; i < kFormatCount; ++i) {
    const Format &format = kFormats[i];
    std::string lead = std::string("  ") + format.name;
    lead.resize(lead.size() < kColumn ? kColumn : lead.size() + 1, ' ');
    AppendLines(&usage, lead, kColumn, format.prints);
    usage += column + "header line: " + (format.hasHeader ? "yes" : "no") +
             "\n";
  }
  usage +=
      "\n"
      "The library's own lines go to standard error; a line that repeats\n"
      "for a device is shown once, and the number of its repeats when an\n"
      "interval passes without it (or the run ends).\n";
  return usage;
}

std::string Refusal(const std::string &name, const std::string &value,
                    const std::string &why) {
  // Accepts a name that is not in the table too; the advice is then just to give another value.
  const OptionInfo *option = FindOption(name);
  return "bad value " + Quote(value) + " for " + name +
         (why.empty() ? "" : " (" + why + ")") + ": give " +
         (option == nullptr ? std::string("another")
                            : AcceptsOnOneLine(*option));
}

bool ParseOptions(int argc, char **argv, Options *options, std::string *error) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    // The short form is not in the table, so it is replaced before the lookup.
    if (name == "-h") name = "--help";
    const OptionInfo *option = FindOption(name);
    if (option == nullptr) {
      *error = "unknown option " + Quote(name) + "; known: " + KnownNames() +
               " (see --help)";
      return false;
    }
    if (name == "--help") {
      options->help = true;
      // Parsing goes on, so a bad argument after --help is still refused.
      continue;
    }
    if (name == "--simulate") {
      options->simulate = true;
      continue;
    }
    // Must come after the flags, which need no value, and before argv is read past its last
    // argument.
    if (i + 1 == argc) {
      *error = name + " needs a value: give " + AcceptsOnOneLine(*option);
      return false;
    }
    // Taken as the value whatever it looks like: --output --help names a file called --help.
    std::string value = argv[++i];
    std::string repeated;
    bool read = true;
    if (name == "--interval") {
      read = ReadInterval(value, &options->intervalSeconds);
    } else if (name == "--devices") {
      // A later --devices replaces an earlier one; without this, an ordinal given in both would be
      // refused as a repeat.
      options->devices.clear();
      read = ReadDevices(value, &options->devices, &repeated);
    } else if (name == "--count") {
      read = ReadDecimal(value, 1, UINT64_MAX, &options->count);
    } else if (name == "--format") {
      read = ReadFormat(value, &options->format);
      options->formatGiven = true;
    } else if (name == "--listen") {
      options->listen = value;
      read = ReadListen(value, &options->listenAddress);
    } else if (name == "--output") {
      options->output = value;
      // An empty path is refused because an empty output in Options means standard output.
      read = !value.empty();
    } else {
      options->library = value;
      read = !value.empty();
    }
    // Only ReadDevices fills in repeated, so for other options the refusal carries no reason in
    // parentheses.
    if (!read) {
      *error = Refusal(name, value,
                       repeated.empty() ? "" : repeated + " comes twice");
      return false;
    }
  }
  return true;
}
