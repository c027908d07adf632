/*
 * A background thread, started by the constructor, renders text with the render callback and
 * writes it to a fixed file in the folder, then again every interval until the destructor stops
 * it. Each write goes to a temporary name and then replaces the file. The status (files written,
 * failing flag and reason) is guarded by mu_ and readable from any thread. Only a switch between
 * failing and working calls statusChanged and the notice callback, so a lasting failure is
 * reported once.
 */
#include "server/textfile.h"

#ifdef __linux__
#include <pthread.h>
#endif

#include "base/files.h"
#include "base/logger.h"

namespace ostrel::server {

std::string textfilePath(const std::string& folder) {
  return base::utf8FromPath(base::pathFromUtf8(folder) / kTextfileName);
}

TextfileExporter::TextfileExporter(std::string folder, std::chrono::nanoseconds interval, Render render, Notice notice,
                                   std::function<void()> statusChanged)
    : folder_(std::move(folder)),
      path_(textfilePath(folder_)),
      // The collectors read only names ending in ".prom": this one they pass over.
      temporary_(path_ + ".tmp"),
      interval_(interval),
      render_(std::move(render)),
      notice_(std::move(notice)),
      statusChanged_(std::move(statusChanged)) {
  status_.path = path_;
  // Started last, once every member it reads has been set.
  thread_ = std::thread([this] { run(); });
}

TextfileExporter::~TextfileExporter() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so the waiting thread cannot miss it between checking and sleeping.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

TextfileStatus TextfileExporter::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void TextfileExporter::writeOnce() {
  std::string text = render_();
  // Left behind by an engine that stopped between the two steps.
  base::removeFileQuietly(temporary_);
  base::Status done = base::writeNewFile(temporary_, text, base::NewFileAccess::everyoneReads);
  if (done) {
    done = base::replaceFile(temporary_, path_);
    if (!done) {
      base::removeFileQuietly(temporary_);
      done = base::failWrapped("replace " + path_, done.error());
    }
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (done) {
      ++status_.written;
      // True only when a failing exporter works again; a first success reports nothing.
      changed = status_.failing;
      status_.failing = false;
      status_.reason.clear();
    } else {
      changed = !status_.failing;
      status_.failing = true;
      status_.reason = done.error().message();
    }
  }
  // Callbacks run after mu_ is released.
  if (!changed) return;
  if (statusChanged_) statusChanged_();
  if (!done) {
    base::logLine("textfile: " + done.error().message());
    if (notice_) notice_("High", "Metrics textfile write failed: " + done.error().message() + ".");
  } else if (notice_) {
    notice_("Info", "Metrics textfile writes again to " + path_ + ".");
  }
}

void TextfileExporter::run() {
#ifdef __linux__
  pthread_setname_np(pthread_self(), "ostrel-textfile");
#endif
  std::unique_lock lock(mu_);
  for (;;) {
    // writeOnce takes mu_ itself, and rendering and file work run without it so status() is not
    // held up.
    lock.unlock();
    writeOnce();
    lock.lock();
    // True means stopping_ was set, even during a write, as it is checked before sleeping; a
    // timeout starts the next write.
    if (wake_.wait_for(lock, interval_, [&] { return stopping_; })) return;
  }
}

}  // namespace ostrel::server
