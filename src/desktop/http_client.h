#pragma once
// The desktop's HTTP/1.1 client for the engine on loopback: connections kept alive
// between requests (as many as were in use at once, shared by every copy of a client),
// an overall time-out that covers connecting, sending and reading the whole body, the
// caller's cancellation, and a cookie jar shared by every copy. The HTTP library stays
// inside http_client.cpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/cookie_jar.h"

namespace ostrel::desktop {

class ClientPool;

struct ClientHeader {
  std::string name;
  std::string value;
};

struct ClientRequest {
  std::string method;
  std::string host;  // from the URL, without brackets
  std::string port;
  std::string target;      // path and query
  std::string hostHeader;  // sent as Host; the URL's authority unless replaced
  std::vector<ClientHeader> headers;
  std::string body;

  // Fails for a URL that is not http://host[:port][/path][?query] or a method that is
  // not a token.
  static base::Result<ClientRequest> make(std::string_view method, std::string_view url, std::string body = "");
  // Replaces a header of that name (any letter case); "Host" sets hostHeader.
  void setHeader(std::string_view name, std::string value);
  // The path part of target, for cookie matching.
  std::string path() const;
};

// One answer whose head has been read; the body is read piece by piece. Closing (or
// destroying) ends the connection, unless the body was read to its end and the engine
// keeps the connection open: then it waits for the client's next request.
class ClientResponse {
 public:
  struct Impl;
  explicit ClientResponse(std::shared_ptr<Impl> impl);
  ~ClientResponse();
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status() const;
  // The first value of a header, by name in any letter case; empty when absent.
  std::string header(std::string_view name) const;
  // Up to size bytes of the body into buf; 0 once the body has ended. Fails when the
  // connection breaks, the time-out passes or the caller's context ends.
  base::Result<size_t> read(char* buf, size_t size);
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

// Reads at most limit bytes of the body; a longer body is cut there without an error.
base::Result<std::string> readBody(ClientResponse& response, size_t limit);

class HttpClient {
 public:
  // timeout zero means none.
  HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<CookieJar> jar);

  // The same jar, no time-out and no kept connections: for streams that stay open as
  // long as the page wants.
  HttpClient withoutTimeout() const;
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::shared_ptr<CookieJar>& jar() const { return jar_; }

  // Connects (or takes a kept connection that the engine has not closed), sends the
  // request with the jar's cookies and reads the answer's head; the jar takes the
  // answer's cookies. A failure here is a transport failure; a kept connection that the
  // engine closed while the request was on its way is not one for a GET (it goes again
  // over a new connection), nor for any request of which not one byte was written.
  base::Result<std::unique_ptr<ClientResponse>> send(const base::Context& ctx, const ClientRequest& request) const;

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<CookieJar> jar_;
  std::shared_ptr<ClientPool> pool_;
};

}  // namespace ostrel::desktop
