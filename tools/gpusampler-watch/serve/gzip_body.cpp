/*
 * Compresses a text into gzip format in memory, and reads an Accept-Encoding value to tell whether
 * a client takes gzip. The two halves are independent and keep no state between calls. The header
 * is split at commas into codings and each coding at semicolons into parameters, with case and
 * surrounding blanks ignored.
 */
#include "serve/gzip_body.h"

#include <ctype.h>
#include <stdlib.h>

#include <zlib.h>

namespace {

// zlib's window of 15 bits, plus 16: a gzip header and trailer.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

std::string Trimmed(const std::string &text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The weight of one coding's parameters ("q=0.5"): 1 without one.
double Weight(const std::string &parameters) {
  size_t at = 0;
  while (at < parameters.size()) {
    size_t end = parameters.find(';', at);
    if (end == std::string::npos) end = parameters.size();
    std::string parameter = Lower(Trimmed(parameters.substr(at, end - at)));
    if (parameter.compare(0, 2, "q=") == 0) {
      // The first q decides. strtod gives 0 for text that is no number, so such a coding counts as
      // refused.
      return strtod(parameter.c_str() + 2, nullptr);
    }
    at = end + 1;
  }
  return 1;
}

}  // namespace

std::string Gzip(const std::string &text) {
  z_stream stream = {};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                   kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::string();
  }
  // Sized for the worst case, so that a single deflate call with Z_FINISH can take the whole text.
  // The bound depends on the settings, so it is asked for after deflateInit2.
  std::string packed(deflateBound(&stream, static_cast<uLong>(text.size())),
                     '\0');
  // zlib's pointer may not be const, but deflate only reads the input.
  stream.next_in =
      reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef *>(&packed[0]);
  stream.avail_out = static_cast<uInt>(packed.size());
  int result = deflate(&stream, Z_FINISH);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  // Any other result means an unfinished stream, which must not go out as a whole one.
  return result == Z_STREAM_END ? packed : std::string();
}

bool AcceptsGzip(const std::string &acceptEncoding) {
  // A coding named outright decides; else "*" does.
  double named = -1, any = -1;
  size_t at = 0;
  // An empty value still makes one pass, with an empty name that matches nothing.
  while (at <= acceptEncoding.size()) {
    size_t end = acceptEncoding.find(',', at);
    if (end == std::string::npos) end = acceptEncoding.size();
    std::string coding = acceptEncoding.substr(at, end - at);
    size_t semicolon = coding.find(';');
    std::string name = Lower(Trimmed(coding.substr(0, semicolon)));
    double weight = semicolon == std::string::npos
                        ? 1
                        : Weight(coding.substr(semicolon + 1));
    if (name == "gzip" || name == "x-gzip") named = weight;
    if (name == "*") any = weight;
    at = end + 1;
  }
  // -1 means not mentioned. "gzip;q=0, *" leaves named at 0 and is refused despite the "*"; "br,
  // *;q=0.5" leaves named at -1, so any = 0.5 accepts.
  return named >= 0 ? named > 0 : any > 0;
}
