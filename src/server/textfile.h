#pragma once
// The textfile for node_exporter's or windows_exporter's textfile collector: every
// interval, on a thread of its own, the engine's metrics go to "ostrel.prom" in the
// folder, written to a temporary file there and renamed over the old one, so the
// collector never reads half a file. A failure is logged and said in the timeline
// once, and again when writing resumes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel::server {

inline constexpr const char* kTextfileName = "ostrel.prom";

struct TextfileStatus {
  std::string path;
  bool failing = false;
  std::string reason;
  int64_t written = 0;
};

class TextfileExporter {
 public:
  using Render = std::function<std::string()>;
  using Notice = std::function<void(const std::string& severity, const std::string& message)>;

  // Writes once straight away, then every interval, until destroyed.
  TextfileExporter(std::string folder, std::chrono::nanoseconds interval, Render render, Notice notice,
                   std::function<void()> statusChanged);
  ~TextfileExporter();
  TextfileExporter(const TextfileExporter&) = delete;
  TextfileExporter& operator=(const TextfileExporter&) = delete;

  TextfileStatus status() const;

 private:
  void run();
  void writeOnce();

  std::string folder_;
  std::string path_;
  std::string temporary_;
  std::chrono::nanoseconds interval_;
  Render render_;
  Notice notice_;
  std::function<void()> statusChanged_;

  mutable std::mutex mu_;  // guards stopping_ and status_
  std::condition_variable wake_;
  bool stopping_ = false;
  TextfileStatus status_;
  std::thread thread_;
};

// "<folder>/ostrel.prom", joined with the system's separator.
std::string textfilePath(const std::string& folder);

}  // namespace ostrel::server
