/*
 * Fills the requested count of bytes with one BCryptGenRandom call on the system's preferred
 * generator, with no algorithm handle. A non-zero status fails, with the status in hex.
 */
#include <windows.h>
// bcrypt.h needs the declarations of windows.h before it.
#include <bcrypt.h>

#include <cstdio>

#include "base/random.h"

namespace ostrel::base {

Result<std::vector<uint8_t>> secureRandomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "BCryptGenRandom failed: 0x%08lx", static_cast<unsigned long>(status));
    return fail(buf);
  }
  return bytes;
}

}  // namespace ostrel::base
