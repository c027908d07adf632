/*
 * Speaks HTTP/1.1 to a loopback port, one TCP socket per HttpConnection. fill does all the
 * reading: it waits with poll until a given deadline, appends what recv returns to buffer_, and
 * sets closed_ at end of stream. readReply parses a head out of buffer_, then takes the body by
 * chunked framing, by Content-Length, or by reading until close. Bytes past one reply stay in
 * buffer_ for the next. requestText builds request bytes, and httpRequest sends one request on a
 * new connection.
 */
#include "support/http_client_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "base/ascii.h"

namespace ostrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The first header whose name matches in any letter case.
std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (base::equalFoldAscii(k, name)) return v;
  return "";
}

std::vector<std::string> HttpReply::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (base::equalFoldAscii(k, name)) out.push_back(v);
  return out;
}

HttpConnection::HttpConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    throw std::runtime_error("connect: " + std::string(strerror(errno)));
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A time-out returns false with closed_ left unset; only recv returning zero or below sets it.
bool HttpConnection::fill(Clock::time_point deadline) {
  if (closed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<HttpReply> HttpConnection::readReply(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  size_t headEnd;
  // One deadline covers both the head and the body.
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  HttpReply reply;
  std::string head = buffer_.substr(0, headEnd);
  buffer_.erase(0, headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // The three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    // Text after the first colon, leading blanks dropped: "Content-Length: 12" gives "12". A line
    // with no colon gives the whole line as both name and value.
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  if (base::equalFoldAscii(reply.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t crlf;
      while ((crlf = buffer_.find("\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
      // Each chunk is a hex size, CRLF, the data and CRLF; "1a" waits for 26 bytes plus both
      // CRLFs. A size of 0 ends the body.
      size_t size = std::stoul(buffer_.substr(0, crlf), nullptr, 16);
      while (buffer_.size() < crlf + 2 + size + 2)
        if (!fill(deadline)) return std::nullopt;
      reply.body += buffer_.substr(crlf + 2, size);
      buffer_.erase(0, crlf + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (!reply.header("Content-Length").empty()) {
    size_t length = std::stoul(reply.header("Content-Length"));
    while (buffer_.size() < length)
      if (!fill(deadline)) return std::nullopt;
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else if (reply.status != 204 && reply.status != 304) {
    // With no framing the body runs until the server closes or the deadline passes; 204 and 304
    // replies carry none.
    while (fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

// Reads only when nothing is buffered, then hands over all that is buffered; it is "" on time-out,
// and nullopt only when empty and closed.
std::optional<std::string> HttpConnection::readSome(std::chrono::milliseconds limit) {
  if (buffer_.empty()) fill(Clock::now() + limit);
  if (buffer_.empty() && closed_) return std::nullopt;
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

bool HttpConnection::awaitClose(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!closed_) {
    // Data arriving meanwhile is read and kept; false only when the deadline comes first.
    if (!fill(deadline) && !closed_) return false;
  }
  return true;
}

std::string requestText(const std::string& method, const std::string& target, int port,
                        const std::vector<std::string>& headerLines, const std::string& body, bool keepAlive) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  // The Host check compares the first five characters in any letter case.
  for (const auto& h : headerLines) hasHost = hasHost || base::equalFoldAscii(h.substr(0, 5), "host:");
  if (!hasHost) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headerLines) text += h + "\r\n";
  // A POST always says its length, so an empty one sends "Content-Length: 0".
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keepAlive) text += "Connection: close\r\n";
  text += "\r\n" + body;
  return text;
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& headerLines, const std::string& body) {
  HttpConnection c(port);
  c.send(requestText(method, target, port, headerLines, body));
  auto reply = c.readReply();
  if (!reply) throw std::runtime_error("no reply to " + method + " " + target);
  return *reply;
}

int freeLoopbackPort() {
  // Binding port 0 lets the kernel choose a port; once the socket closes, any process may take it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace ostrel::testing
