#pragma once
// What the history's tests against real engines share: a folder for the store, the
// engine's JSON answers, and waiting for what the engine stores a capture later.

#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/http_client_posix.h"

namespace ostrel::testing {

// A fresh folder under /tmp, removed with everything in it.
class StoreFolder {
 public:
  StoreFolder() {
    char name[] = "/tmp/ostrel-history-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~StoreFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }
  std::string store() const { return at("history.db"); }

 private:
  std::string path_;
};

inline boost::json::value getJson(int port, const std::string& target) {
  return boost::json::parse(httpRequest(port, "GET", target).body);
}

inline boost::json::array timeline(int port) { return getJson(port, "/api/timeline").at("events").as_array(); }

// How many of the records have part in their message.
inline size_t countMessages(const boost::json::array& records, const std::string& part) {
  size_t n = 0;
  for (const auto& r : records) {
    if (std::string(r.at("message").as_string()).find(part) != std::string::npos) ++n;
  }
  return n;
}

inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace ostrel::testing
