// Span text: any bytes either parse or fail with a message, and what the parser
// accepts prints back to a text that parses to the very same span. The input's
// first eight bytes, read as a span, must survive printing and parsing as well.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/duration.h"

namespace {

using ostrel::base::formatDuration;
using ostrel::base::parseDuration;

void roundTrip(std::chrono::nanoseconds span) {
  std::string text = formatDuration(span);
  auto back = parseDuration(text);
  if (!back || *back != span) {
    std::fprintf(stderr, "span %lld printed as \"%s\" reads back as %s\n", static_cast<long long>(span.count()),
                 text.c_str(), back ? std::to_string(back->count()).c_str() : back.error().message().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto span = parseDuration(text)) {
    roundTrip(*span);
  } else if (span.error().message().empty()) {
    std::fprintf(stderr, "failed without a message\n");
    std::abort();
  }
  if (size >= 8) {
    int64_t raw;
    std::memcpy(&raw, data, 8);
    roundTrip(std::chrono::nanoseconds{raw});
  }
  return 0;
}
