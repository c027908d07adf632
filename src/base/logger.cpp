#include "base/logger.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "base/time.h"

namespace ostrel::base {
namespace {

// One lock for every stream: lines from the sampler, request handlers and the main
// thread never interleave, whichever stream they go to.
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void logLine(std::ostream& out, std::string_view message) {
  // Stamped under the lock so lines appear in time order, and built whole first so
  // each reaches the stream in one write.
  std::lock_guard lock(logMutex());
  std::string line = formatLocalStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

void logLine(std::string_view message) { logLine(std::cerr, message); }

}  // namespace ostrel::base
