#pragma once
// A deliberately small HTTP/1.1 client for tests: it sends exactly the bytes a test
// gives it, so tests can also behave like broken or hostile clients.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                                   // de-chunked
  std::string header(const std::string& name) const;  // first value, any letter case; "" when absent
  std::vector<std::string> headerValues(const std::string& name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(int port);  // connects to 127.0.0.1:port; throws on failure
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // False when the peer has closed or the send failed.
  bool send(const std::string& bytes);
  // One response; nullopt on time-out or when the connection ends first.
  std::optional<HttpReply> readReply(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Raw bytes as they come, for streams; "" on time-out, nullopt when closed.
  std::optional<std::string> readSome(std::chrono::milliseconds limit);
  // Waits until the server closes the connection; false on time-out.
  bool awaitClose(std::chrono::milliseconds limit);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

// "GET <target> HTTP/1.1" with Host 127.0.0.1:<port>, the extra header lines, a body.
std::string requestText(const std::string& method, const std::string& target, int port,
                        const std::vector<std::string>& headerLines = {}, const std::string& body = "",
                        bool keepAlive = false);
// One request on a fresh connection.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& headerLines = {}, const std::string& body = "");
// A port that was free a moment ago.
int freeLoopbackPort();

}  // namespace ostrel::testing
