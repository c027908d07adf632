#include "base/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "support/log_stamp.h"

namespace ostrel::base {
namespace {

// The stamp of the line must be the local time of the moment it was written; a
// second boundary may fall between the two readings around the call.
void expectStampedLine(const std::string& line, std::chrono::system_clock::time_point before,
                       std::chrono::system_clock::time_point after, const std::string& body) {
  ASSERT_GE(line.size(), 20u);
  std::string stamp = line.substr(0, 19);
  EXPECT_TRUE(ostrel::testing::startsWithLogStamp(line)) << line;
  EXPECT_TRUE(stamp == formatLocalStamp(before) || stamp == formatLocalStamp(after)) << line;
  EXPECT_EQ(line.substr(20), body);
}

TEST(Logger, OneStampedLinePerMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"snapshot failed: GetExtendedTcpTable failed: 122", "snapshot failed: GetExtendedTcpTable failed: 122\n"},
      {"already ended\n", "already ended\n"},
      {"", "\n"},
      {"two\nparts", "two\nparts\n"},
      {"blank line kept\n\n", "blank line kept\n\n"},
  };
  for (const auto& [message, body] : cases) {
    SCOPED_TRACE(message);
    std::ostringstream out;
    auto before = std::chrono::system_clock::now();
    logLine(out, message);
    auto after = std::chrono::system_clock::now();
    expectStampedLine(out.str(), before, after, body);
  }
}

TEST(Logger, WritesToStandardErrorByDefault) {
  std::ostringstream captured;
  std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
  auto before = std::chrono::system_clock::now();
  logLine("listening on 127.0.0.1:8877");
  auto after = std::chrono::system_clock::now();
  std::cerr.rdbuf(saved);
  expectStampedLine(captured.str(), before, after, "listening on 127.0.0.1:8877\n");
}

// A stream that takes text one character at a time, as a pipe or console may take a
// long write in pieces. It guards its own buffer, so only the order of characters
// from different threads is left to the logger.
class CharByCharBuf : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    {
      std::lock_guard lock(mutex_);
      text_ += traits_type::to_char_type(ch);
    }
    std::this_thread::yield();  // give another writer the chance to cut in
    return ch;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(Logger, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  CharByCharBuf buffer;
  std::ostream out(&buffer);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&out, t] {
      for (int i = 0; i < kLines; ++i) {
        logLine(out, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(32, 'x'));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(buffer.text());
  std::set<std::string> seen;
  for (std::string text; std::getline(lines, text);) {
    // "thread T line I" and 32 x's after the stamp, nothing torn or interleaved.
    std::string rest(ostrel::testing::afterLogStamp(text));
    int thread = -1, index = -1, used = 0;
    ASSERT_EQ(std::sscanf(rest.c_str(), "thread %d line %d %n", &thread, &index, &used), 2) << text;
    ASSERT_EQ(rest.substr(static_cast<size_t>(used)), std::string(32, 'x')) << text;
    seen.insert(std::to_string(thread) + "/" + std::to_string(index));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace ostrel::base
