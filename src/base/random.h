#pragma once
// Bytes from the operating system's cryptographic random source.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace ostrel::base {

Result<std::vector<uint8_t>> secureRandomBytes(size_t count);

}  // namespace ostrel::base
