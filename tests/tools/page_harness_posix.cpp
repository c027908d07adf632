// ostrel-page-harness: for the page tests only, never installed and never started by
// the programs. It serves the desktop program's embedded files and hands every other
// request to the same ServiceProxy the window uses, behind a loopback HTTP listener, so
// the page runs in a browser exactly as in the window. The first line of standard
// output is the page's URL.
//
//   ostrel-page-harness [-addr 127.0.0.1:0] [-engine http://127.0.0.1:8877]
//
// One thread per connection and one request per connection: the page's traffic is a
// handful of requests, and a close-delimited body streams the event relay as is.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/percent.h"
#include "base/strings.h"
#include "desktop/embedded_files.h"
#include "desktop/proxy.h"
#include "desktop/shell.h"

namespace {

using namespace ostrel;
using namespace ostrel::desktop;

// A request head past 64 KiB is refused, and so is a declared body over 16 MiB.
constexpr size_t kHeadLimit = 64 << 10;
constexpr size_t kBodyLimit = 16 << 20;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and EINTR retries. Zero or another error returns false.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reason phrase for the status line; any status not listed gets a generic word.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Every answer is close-delimited: the head goes out before the first body bytes,
// and the body ends when the connection does.
class SocketWriter final : public ResponseWriter {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}

  // Headers set after the head has gone out are dropped. Setting the same exact name again
  // replaces its value in place, so the first-set order is kept.
  void setHeader(std::string_view name, std::string value) override {
    if (headSent_) return;
    for (auto& h : headers_)
      if (h.name == name) {
        h.value = std::move(value);
        return;
      }
    headers_.push_back({std::string(name), std::move(value)});
  }
  // Only the first status given counts, and with none given the head says 200.
  void writeHeader(int status) override {
    if (!statusSet_) status_ = status;
    statusSet_ = true;
  }
  // The first write sends the head. After any failed send ok_ stays false, and later writes send
  // nothing.
  bool write(std::string_view bytes) override {
    if (!sendHead()) return false;
    return ok_ = ok_ && sendAll(fd_, bytes);
  }
  bool canFlush() const override { return true; }
  // Flushing only forces the head out, since write sends body bytes without buffering.
  bool flush() override { return sendHead(); }
  bool finish() { return sendHead(); }

 private:
  // The head is built and sent once; later calls return the outcome so far. Connection: close is
  // always added because no body length is ever given.
  bool sendHead() {
    if (headSent_) return ok_;
    headSent_ = true;
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + reason(status_) + "\r\n";
    for (const auto& h : headers_) head += h.name + ": " + h.value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return ok_ = sendAll(fd_, head);
  }

  int fd_;
  int status_ = 200;
  bool statusSet_ = false;
  bool headSent_ = false;
  bool ok_ = true;
  std::vector<PageHeader> headers_;
};

// The caller closing the connection is what ends this body.
void answerPlain(int fd, int status, std::string_view text) {
  SocketWriter w(fd);
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(text);
}

std::string decodePath(std::string_view s) { return *base::percentDecode(s, {.keepBadEscapes = true}); }

struct Harness {
  std::unique_ptr<ServiceProxy> proxy;
  std::string origin;  // http://127.0.0.1:<port>
};

void serveConnection(const Harness& harness, int fd) {
  std::string data;
  char buffer[16384];
  size_t headEnd;
  // Reads until the blank line ending the head. Body bytes that arrive in the same reads stay in
  // data.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // The check runs before each read, so the head can grow up to one buffer past the limit before
    // it is refused.
    if (data.size() > kHeadLimit) return answerPlain(fd, 431, "request head too large\n");
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A connection that closes or fails before a full head gets no answer.
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }

  PageRequest req;
  std::string_view head(data.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  // The method comes before the first space, and the target lies between the first and last
  // spaces, so "GET /a HTTP/1.1" gives GET and /a. A line with one space is refused.
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return answerPlain(fd, 400, "bad request line\n");
  req.method = std::string(requestLine.substr(0, sp1));
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  // Only the path is decoded; the query is passed on raw.
  req.path = decodePath(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));

  size_t contentLength = 0;
  // Header lines follow the request line, and a head with only a request line has none.
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    // Names compare without case. A value strtoull cannot read gives 0, and a later Content-Length
    // replaces an earlier one.
    if (base::equalFoldAscii(line.substr(0, colon), "Content-Length"))
      contentLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
  }
  if (contentLength > kBodyLimit) return answerPlain(fd, 413, "request body too large\n");
  // The body starts with whatever was read past the head, and more is read until the declared
  // length.
  req.body = data.substr(headEnd + 4);
  while (req.body.size() < contentLength) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    req.body.append(buffer, static_cast<size_t>(n));
  }
  // Extra bytes past Content-Length are dropped, since each connection serves one request.
  req.body.resize(contentLength);

  // The window only lets its own page reach the proxy; here that page is the one
  // served from this listener's origin.
  std::string origin = req.header("Origin");
  // A request without Origin passes; only an Origin that differs from the listener's is refused.
  if (!origin.empty() && origin != harness.origin) return answerPlain(fd, 403, "foreign origin\n");

  if (!req.path.starts_with("/service/")) {
    // Paths outside /service/ are looked up among the embedded files, with the root mapped to
    // /index.html.
    std::string path = req.path == "/" ? "/index.html" : req.path;
    for (const EmbeddedFile& file : frontendFiles()) {
      if (file.path != path) continue;
      SocketWriter w(fd);
      w.setHeader("Content-Type", std::string(contentTypeForPath(path)));
      w.setHeader("Cache-Control", "no-store");
      w.write(file.data);
      return;
    }
    return answerPlain(fd, 404, "not found\n");
  }

  // The page going away ends its request, as in the window: a watcher notices the
  // peer's hang-up while the proxy works.
  base::Context ctx = base::Context().withCancel();
  req.context = ctx;
  std::atomic<bool> done{false};
  // Polls every 100 ms and cancels the request's context on hang-up, so the proxy sees the
  // cancellation. It also stops once done is set.
  std::thread watcher([&] {
    while (!done.load()) {
      pollfd p{fd, POLLRDHUP, 0};
      int r = ::poll(&p, 1, 100);
      if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        ctx.cancel();
        return;
      }
    }
  });
  SocketWriter w(fd);
  // The proxy writes its answer through w as it goes.
  harness.proxy->serveHttp(w, req);
  // Sends the head even when the proxy wrote no body.
  w.finish();
  // The answer ends here for the page, not once the watcher has seen `done` on its next
  // round (up to 100 ms later).
  ::shutdown(fd, SHUT_WR);
  // Joining before returning keeps the watcher from touching fd or ctx after they are gone.
  done.store(true);
  watcher.join();
}

bool parseAddr(const std::string& addr, sockaddr_in& out) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  return ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &out.sin_addr) == 1 &&
         ntohl(out.sin_addr.s_addr) >> 24 == 127;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  std::string engine = kEngineBaseUrl;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Both dash spellings are accepted. Any other argument, or a flag without its value, prints
    // usage and exits with 2.
    if ((arg == "-addr" || arg == "--addr") && i + 1 < argc) {
      addr = argv[++i];
    } else if ((arg == "-engine" || arg == "--engine") && i + 1 < argc) {
      engine = argv[++i];
    } else {
      std::fprintf(stderr, "usage: ostrel-page-harness [-addr 127.0.0.1:PORT] [-engine http://127.0.0.1:8877]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  sockaddr_in sa;
  if (!parseAddr(addr, sa)) {
    std::fprintf(stderr, "ostrel-page-harness: -addr must be a loopback IPv4 address with a port: %s\n", addr.c_str());
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A failed socket, bind or listen shares one message built from errno.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "ostrel-page-harness: listen %s: %s\n", addr.c_str(), std::strerror(errno));
    return 1;
  }
  // Reading the address back replaces port 0 with the port the kernel picked.
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);

  Harness harness;
  harness.proxy = newServiceProxy(engine);
  // This origin is both where the page is served from and what Origin headers must equal.
  harness.origin = std::string("http://") + host + ":" + std::to_string(ntohs(sa.sin_port));
  // Flushed at once, since stdout to a pipe is buffered and a test waits for this line.
  std::printf("%s/\n", harness.origin.c_str());
  std::fflush(stdout);

  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interruptions, aborted connections and a shortage of descriptors only skip this accept;
      // any other error ends the program.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::fprintf(stderr, "ostrel-page-harness: accept: %s\n", std::strerror(errno));
      return 1;
    }
    // Each connection gets a detached thread that shuts down and closes its own descriptor after
    // serving.
    std::thread([&harness, fd] {
      serveConnection(harness, fd);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }).detach();
  }
}
