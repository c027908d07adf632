#pragma once
// What the baseline tests share: an engine whose baseline lies in a test folder, and
// snapshots that tell apart which save a file came from.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "server/server.h"

namespace ostrel::testing {

inline std::unique_ptr<server::Server> serverWithBaseline(const std::string& baselinePath) {
  server::Config c;
  c.addr = "127.0.0.1:8877";
  c.interval = std::chrono::milliseconds(500);
  c.uiPath = "/nonexistent/ostrel-app.html";
  c.baselinePath = baselinePath;
  auto s = server::Server::create(std::move(c));
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return nullptr;
  // Requests made in-process come on no connection: they are the engine's own account's.
  server::Server* engine = s->get();
  engine->setCallerLookup([engine](const collector::ConnectionEnds&) { return engine->engineAccount(); });
  return std::move(*s);
}

// `count` listeners on ports 1000, 1001, …; the host name and the metrics' socket
// count name the count too, so a reader can check that a file is whole.
inline core::Snapshot numberedSnapshot(int count) {
  std::vector<core::Socket> sockets;
  for (int i = 0; i < count; ++i) {
    sockets.push_back(core::Socket{"tcp", "0.0.0.0", 1000 + i, "0.0.0.0", 0, "LISTENING", 4000 + i, "svc",
                                   "C:\\Program Files\\svc & co\\svc.exe", "all_interfaces"});
  }
  core::Snapshot s = core::newSnapshot("host-" + std::to_string(count), std::move(sockets));
  s.metrics.socketCount = count;
  s.metrics.stageDurationMs = {{"socket_collection", 1.25}};
  return s;
}

// A UTF-8 path as std::filesystem takes it on every platform.
inline std::filesystem::path utf8Path(const std::string& text) { return base::pathFromUtf8(text); }

// The names in a folder, sorted.
inline std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(utf8Path(folder), ec)) {
    auto name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ostrel::testing
