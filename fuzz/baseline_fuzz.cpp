// The saved baseline's reader: any file text either fails with a message or yields a
// snapshot that, saved again in the baseline's own form, reads back to the same
// snapshot field for field.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "exposure/baseline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::exposure;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = decodeBaseline(text);
  if (!snapshot) {
    if (snapshot.error().message().empty()) {
      std::fprintf(stderr, "refused without a message\n");
      std::abort();
    }
    return 0;
  }
  auto saved = encodeBaseline(*snapshot);
  if (!saved) return 0;  // a number JSON cannot hold; the save would refuse it the same way
  auto back = decodeBaseline(*saved);
  if (!back || !(*back == *snapshot)) {
    std::fprintf(stderr, "the saved baseline reads back %s:\n%s\n",
                 back ? "differently" : back.error().message().c_str(), saved->c_str());
    std::abort();
  }
  return 0;
}
