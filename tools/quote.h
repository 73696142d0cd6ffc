// Outside text (an option's value, a setting, a path) as the tools' messages
// echo it: one line, nothing that a terminal would act on.
#ifndef GPUSAMPLER_TOOLS_QUOTE_H
#define GPUSAMPLER_TOOLS_QUOTE_H

#include <stdio.h>

#include <string>

namespace quote_detail {

inline void AppendHex(std::string *out, const char *form, unsigned value) {
  char text[12];
  snprintf(text, sizeof text, form, value);
  *out += text;
}

// The length of the UTF-8 character at `text[at]`, or 0 when the bytes
// there are not one.
inline size_t CharacterLength(const std::string &text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned lead = byte(at);
  size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                  : lead >= 0xE0                 ? 3
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                                                 : 0;
  if (lead >= 0xF5 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  // No overlong forms, surrogates or code points past U+10FFFF.
  if ((lead == 0xE0 && byte(at + 1) < 0xA0) ||
      (lead == 0xED && byte(at + 1) >= 0xA0) ||
      (lead == 0xF0 && byte(at + 1) < 0x90) ||
      (lead == 0xF4 && byte(at + 1) >= 0x90)) {
    return 0;
  }
  return length;
}

}  // namespace quote_detail

// `text` with C escapes for control characters (C1 ones too) and for bytes
// that are not UTF-8, and `quote` (when not 0) after a backslash. A
// backslash stays as it is: Windows separates folders with it.
inline std::string Escape(const std::string &text, char quote = 0) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char *named = c == '\n'   ? "\\n"
                        : c == '\t' ? "\\t"
                        : c == '\r' ? "\\r"
                        : c == '\a' ? "\\a"
                        : c == '\b' ? "\\b"
                        : c == '\f' ? "\\f"
                        : c == '\v' ? "\\v"
                                    : nullptr;
    if (named != nullptr) {
      out += named;
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      quote_detail::AppendHex(&out, "\\x%02x", c);
      ++i;
    } else if (quote != 0 && c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      size_t length = quote_detail::CharacterLength(text, i);
      if (length == 0) {
        quote_detail::AppendHex(&out, "\\x%02x", c);
        ++i;
      } else if (length == 2 && c == 0xC2 &&
                 static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        quote_detail::AppendHex(&out, "\\u%04x",
                                static_cast<unsigned char>(text[i + 1]));
        i += 2;
      } else {
        out.append(text, i, length);
        i += length;
      }
    }
  }
  return out;
}

// `text` in single quotes, escaped: 'caf\xe9'.
inline std::string Quote(const std::string &text) {
  return "'" + Escape(text, '\'') + "'";
}

#endif
