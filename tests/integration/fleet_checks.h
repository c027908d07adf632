#pragma once
// What the fleet tests, native and under Wine, check files with: promtool's verdict on
// a text in the Prometheus exposition format, and a file's whole text.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_posix.h"

namespace ostrel::testing {

inline constexpr const char* kPromtool = "/usr/bin/promtool";

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// promtool check metrics on the file: its complaints, empty when it has none.
inline std::string promtoolProblems(const std::string& file) {
  RunResult r = runProgram({"/bin/sh", "-c", std::string(kPromtool) + " check metrics < '" + file + "' 2>&1"},
                           std::chrono::seconds(30));
  if (r.status == 0 && r.out.empty()) return "";
  return "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

}  // namespace ostrel::testing
