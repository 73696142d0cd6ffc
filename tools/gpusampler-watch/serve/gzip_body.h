// The exposition compressed once per interval, for the scrapers that ask
// for gzip: a scrape then costs no compression.
#ifndef GPUSAMPLER_WATCH_GZIP_BODY_H
#define GPUSAMPLER_WATCH_GZIP_BODY_H

#include <string>

// `text` as one gzip member; empty when zlib fails (out of memory), and
// the scrape then gets the text as it is.
std::string Gzip(const std::string &text);

// Whether an Accept-Encoding header's value takes gzip: "gzip", "x-gzip"
// or "*", without q=0.
bool AcceptsGzip(const std::string &acceptEncoding);

#endif
