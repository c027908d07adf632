/*
 * Implements the scripted HTTP server: the constructor binds a loopback listener and starts an
 * accept thread, which hands each connection to its own worker thread. A worker reads the request
 * head up to the blank line, then the body by Content-Length, records the request in seen_ under
 * mu_, and passes it with a Connection to the script, which answers through send or reply. open_
 * tracks live sockets so the destructor can shut them down, which unblocks the workers before it
 * joins them. stop ends accepting and runs before the listener is closed.
 */
#include "standin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/ascii.h"

namespace ostrel::testing {

namespace {

// Any code not listed gets the generic phrase "Status", so the status line always has three parts.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// A linear scan, so when a name repeats the first match wins.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (base::equalFoldAscii(k, name)) return v;
  return "";
}

bool SeenRequest::has(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::equalFoldAscii(h.first, name); });
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE for the test process. Zero or an error ends the loop with
// false.
bool StandInServer::Connection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Extra lines are appended verbatim, so callers pass "Name: value" without CRLF. Content-Length is
// the body's byte size, and Connection: close tells the client no second request follows. The
// result of send is not checked.
void StandInServer::Connection::reply(int status, const std::string& body, const std::string& contentType,
                                      const std::vector<std::string>& extraHeaderLines) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Type: " + contentType + "\r\n";
  for (const auto& line : extraHeaderLines) head += line + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  send(head + body);
}

// Polls in 50 ms slices so a server stop is noticed quickly. A readable socket whose one-byte peek
// returns 0 or an error means the peer closed. Pending data is only peeked, never consumed.
bool StandInServer::Connection::waitForHangUp(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!server_.stopping_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char c;
      if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return true;
    }
  }
  return false;
}

// SO_REUSEADDR lets a test bind a port that was just released. With port 0 the kernel picks one,
// and getsockname reads it back into port_. The acceptor thread starts only after port_ is set.
StandInServer::StandInServer(Script script, int port) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A bind or listen failure throws before any thread exists, so nothing is left to join.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("stand-in listen: " + std::string(std::strerror(errno)));
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stop comes first so no new worker can be added. Shutting down each open socket makes blocked
// recv calls in the workers return, so the joins can finish. The workers are swapped out under mu_
// and joined without it, because serve takes mu_ as it exits.
StandInServer::~StandInServer() {
  stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  stopped_.notify_all();
  for (auto& t : workers) t.join();
}

void StandInServer::stop() {
  // exchange lets only the first caller, whether an explicit call or the destructor, shut down,
  // join and close the listener.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joining the acceptor before close keeps acceptLoop from polling a descriptor that is already
  // closed.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
}

// The 50 ms poll timeout makes the loop recheck stopping_ even when no client connects.
void StandInServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // stopping_ is checked again under mu_, so once stopping has begun no worker is added that the
    // destructor would miss.
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Reads until the blank line that ends the head. If the peer closes first, nothing is recorded or
// scripted and the socket is simply closed.
void StandInServer::serve(int fd) {
  std::string data;
  char buf[65536];
  size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (headEnd != std::string::npos) {
    SeenRequest req;
    std::string head = data.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // The target is everything between the first and the last space. For "GET /a?b HTTP/1.1",
    // sp1=3 and sp2=8, which gives method "GET" and target substr(4, 4) = "/a?b".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header lines start after the request line's CRLF. A head holding only the request line sets
    // at to head.size(), so no headers are read.
    size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(at, end - at);
      size_t colon = line.find(':');
      // Lines without a colon are skipped. Leading spaces of a value are trimmed; trailing ones
      // are kept.
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      at = end + 2;
    }
    // Bytes already read past the head start the body, and more are read until Content-Length is
    // reached or the peer closes. Without Content-Length the body is whatever arrived along with
    // the head.
    size_t length = req.has("Content-Length") ? std::stoul(req.header("Content-Length")) : 0;
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      // The request is recorded before the script runs, so requests() and count() include it even
      // when the script never answers.
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    // The script runs on this worker's thread, and the socket is closed only after the script
    // returns.
    Connection conn(fd, *this);
    script_(req, conn);
  }
  // fd leaves open_ under mu_ before it is closed, so the destructor never shuts down a descriptor
  // number that was already closed here.
  std::lock_guard lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

// Returns a copy, so callers can read it while workers keep appending.
std::vector<SeenRequest> StandInServer::requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

// Compares the whole target, query included.
size_t StandInServer::count(const std::string& target) {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) { return r.target == target; }));
}

}  // namespace ostrel::testing
