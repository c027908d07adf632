#pragma once
// A ResponseWriter that keeps what a handler answered: status, headers, the whole
// body and, for streamed answers, the piece each flush delivered. Safe to read from
// another thread while the handler is still writing.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "desktop/shell.h"

namespace ostrel::testing {

class RecordingWriter : public desktop::ResponseWriter {
 public:
  explicit RecordingWriter(bool flushable = true) : flushable_(flushable) {}
  // Handed back from helpers once the handler is done with it.
  RecordingWriter(RecordingWriter&& other) noexcept { *this = std::move(other); }
  RecordingWriter& operator=(RecordingWriter&& other) noexcept {
    std::scoped_lock lock(mu_, other.mu_);
    flushable_ = other.flushable_;
    status_ = other.status_;
    headSent_ = other.headSent_;
    headers_ = std::move(other.headers_);
    body_ = std::move(other.body_);
    unflushed_ = std::move(other.unflushed_);
    pieces_ = std::move(other.pieces_);
    return *this;
  }

  void setHeader(std::string_view name, std::string value) override {
    std::lock_guard lock(mu_);
    if (headSent_) return;
    for (auto& h : headers_) {
      if (base::equalFoldAscii(h.name, name)) {
        h.value = std::move(value);
        return;
      }
    }
    headers_.push_back({std::string(name), std::move(value)});
  }
  void writeHeader(int status) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = status;
  }
  bool write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (status_ == 0) status_ = 200;
    body_.append(bytes);
    unflushed_.append(bytes);
    return true;
  }
  bool canFlush() const override { return flushable_; }
  bool flush() override {
    std::function<void(const std::string&)> hook;
    std::string piece;
    {
      std::lock_guard lock(mu_);
      if (status_ == 0) status_ = 200;
      headSent_ = true;
      if (unflushed_.empty()) return true;
      piece.swap(unflushed_);
      pieces_.push_back(piece);
      hook = onPiece;
    }
    changed_.notify_all();
    if (hook) hook(piece);
    return true;
  }

  int status() const {
    std::lock_guard lock(mu_);
    return status_ == 0 ? 200 : status_;
  }
  std::string header(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (const auto& h : headers_)
      if (base::equalFoldAscii(h.name, name)) return h.value;
    return {};
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::vector<std::string> pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  // Waits until the flushed bytes contain `text`; false on time-out.
  bool waitForFlushed(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      std::string all;
      for (const auto& p : pieces_) all += p;
      return all.find(text) != std::string::npos;
    });
  }

  // Called after each flushed piece, on the handler's thread.
  std::function<void(const std::string&)> onPiece;

 private:
  bool flushable_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int status_ = 0;
  bool headSent_ = false;
  std::vector<desktop::PageHeader> headers_;
  std::string body_;
  std::string unflushed_;
  std::vector<std::string> pieces_;
};

// A page request as the shell would hand it over.
inline desktop::PageRequest pageRequest(std::string method, std::string path, std::string query = "",
                                        std::string body = "") {
  desktop::PageRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.body = std::move(body);
  return r;
}

}  // namespace ostrel::testing
