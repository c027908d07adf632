#include "desktop/http_client.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/engine_limits.h"
#include "base/host_port.h"
#include "base/strings.h"

namespace ostrel::desktop {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(ch) != std::string_view::npos)
      return false;
  }
  return true;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// What a connection the engine closed while it sat in the pool answers to the next
// request: the request never reached the engine, so sending it again is safe.
bool isStaleConnection(error_code ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::connection_aborted;
}

}  // namespace

// One connection and the io_context it runs on, kept between requests when the answer
// left it open.
struct ClientLink {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::string key;  // host:port
  Clock::time_point idleSince{};
};

namespace {

// Whether a kept connection can carry a request: nothing may be waiting to be read on
// it. The end of the stream (the engine closed it), an error, or bytes the engine sent
// unasked all mean it cannot.
bool stillOpen(ClientLink& link) {
  auto& socket = link.stream.socket();
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  socket.receive(net::buffer(&byte, 1), Tcp::socket::message_peek, ec);
  error_code ignored;
  socket.non_blocking(false, ignored);
  return ec == net::error::would_block;
}

}  // namespace

// The idle connections of a client and its copies, none older than the engine keeps an
// idle connection open, so that a burst of requests reuses them rather than leaving a
// closed connection behind for each. There are only as many as were in use at once, up
// to as many as the engine serves blocking requests at once (base/engine_limits.h).
class ClientPool {
 public:
  static constexpr size_t kMaxIdle = base::kEngineBlockingRequests;
  static constexpr std::chrono::seconds kMaxIdleTime{20};

  // The newest kept connection to key that is still open; those found closed by the
  // engine are dropped on the way.
  std::unique_ptr<ClientLink> take(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front()->idleSince > kMaxIdleTime) idle_.pop_front();
    for (auto it = idle_.rbegin(); it != idle_.rend();) {
      if ((*it)->key != key) {
        ++it;
        continue;
      }
      auto link = std::move(*it);
      it = std::make_reverse_iterator(idle_.erase(std::next(it).base()));
      if (stillOpen(*link)) return link;
    }
    return nullptr;
  }

  void put(std::unique_ptr<ClientLink> link) {
    link->idleSince = Clock::now();
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(link));
    while (idle_.size() > kMaxIdle) idle_.pop_front();
  }

 private:
  std::mutex mu_;
  std::deque<std::unique_ptr<ClientLink>> idle_;  // oldest first
};

base::Result<ClientRequest> ClientRequest::make(std::string_view method, std::string_view url, std::string body) {
  auto invalid = [&](std::string_view why) {
    return base::fail("parse \"" + std::string(url) + "\": " + std::string(why));
  };
  if (!isToken(method)) return base::fail("net/http: invalid method \"" + std::string(method) + "\"");
  if (url.size() < 7 || !base::equalFoldAscii(url.substr(0, 7), "http://"))
    return invalid("unsupported protocol scheme");
  std::string_view rest = url.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty()) return invalid("no host in request URL");
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not allowed");

  ClientRequest req;
  std::string port;
  // A URL may leave the port out: then it is 80.
  const bool bracketed = authority.front() == '[';
  if (bracketed ? authority.back() == ']' : authority.find(':') == std::string_view::npos) {
    req.host = std::string(bracketed ? authority.substr(1, authority.size() - 2) : authority);
  } else {
    auto split = base::splitHostPort(authority);
    if (!split) return invalid(split.error().message());
    req.host = std::move(split->host);
    port = std::move(split->port);
  }
  if (req.host.empty()) return invalid("no host in request URL");
  if (!port.empty() && !base::parsePort(port)) return invalid("invalid port");
  req.port = port.empty() ? "80" : port;
  if (hasLineBreak(req.host)) return invalid("invalid host");

  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty() || tail.front() == '?')
    req.target = "/" + std::string(tail);
  else
    req.target = std::string(tail);
  for (char ch : req.target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return invalid("invalid character in path");
  }
  req.method = std::string(method);
  req.hostHeader = std::string(authority);
  req.body = std::move(body);
  return req;
}

void ClientRequest::setHeader(std::string_view name, std::string value) {
  if (base::equalFoldAscii(name, "Host")) {
    hostHeader = std::move(value);
    return;
  }
  for (auto& h : headers) {
    if (base::equalFoldAscii(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

std::string ClientRequest::path() const { return target.substr(0, target.find('?')); }

struct ClientResponse::Impl {
  std::unique_ptr<ClientLink> link;
  net::io_context& ioc;
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  std::shared_ptr<ClientPool> pool;  // where the connection goes when the answer leaves it open
  http::response_parser<http::buffer_body> parser;
  std::optional<Clock::time_point> deadline;
  base::Context ctx;
  base::Context::Registration cancelRegistration;
  std::atomic<bool> cancelled{false};
  std::optional<base::Error> pendingError;
  bool closed = false;
  // Orders a cancellation against handing the connection on: once it is in the pool,
  // this request's cancellation must not reach the next request on it.
  std::mutex handOverMu;
  bool handedOver = false;

  Impl(base::Context c, std::unique_ptr<ClientLink> l, std::shared_ptr<ClientPool> p)
      : link(std::move(l)),
        ioc(link->ioc),
        stream(link->stream),
        buffer(link->buffer),
        pool(std::move(p)),
        ctx(std::move(c)) {}
  ~Impl() { shut(); }

  void cancel() {
    std::lock_guard lock(handOverMu);
    if (handedOver) return;
    cancelled = true;
    net::post(ioc, [this] { stream.cancel(); });
  }

  // The answer was read to its end and the engine keeps the connection: it may carry
  // the next request.
  bool reusable() const {
    return pool && !pendingError && parser.is_header_done() && parser.is_done() && parser.keep_alive() &&
           buffer.size() == 0 && stream.socket().is_open();
  }

  void shut() {
    if (closed) return;
    closed = true;
    {
      std::lock_guard lock(handOverMu);
      if (!cancelled && reusable()) {
        handedOver = true;
        pool->put(std::move(link));
        return;
      }
    }
    error_code ignored;
    stream.socket().shutdown(Tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  // Runs one asynchronous operation on this request's own io_context until it
  // completes, under the overall deadline; cancellation arrives through a post.
  template <class Initiate>
  error_code run(Initiate&& initiate) {
    if (cancelled) return net::error::operation_aborted;
    if (deadline)
      stream.expires_at(*deadline);
    else
      stream.expires_never();
    std::optional<error_code> result;
    initiate(result);
    ioc.restart();
    while (!result && ioc.run_one() > 0) {
    }
    return result.value_or(net::error::operation_aborted);
  }

  // The reason an operation failed, in the words a user can act on.
  base::Error describe(error_code ec) const {
    if (auto err = ctx.err()) return *err;
    if (ec == beast::error::timeout) return base::Error("timeout exceeded");
    if (cancelled) return base::errCanceled();
    return base::Error(ec.message());
  }
};

ClientResponse::ClientResponse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return static_cast<int>(impl_->parser.get().result_int()); }

std::string ClientResponse::header(std::string_view name) const {
  const auto& fields = impl_->parser.get();
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return {};
  return std::string(it->value());
}

base::Result<size_t> ClientResponse::read(char* buf, size_t size) {
  Impl& im = *impl_;
  if (size == 0) return size_t{0};
  for (;;) {
    if (im.pendingError) return base::fail(*im.pendingError);
    if (im.parser.is_done()) return size_t{0};
    if (im.closed) return base::fail("read response body: body is closed");
    auto& body = im.parser.get().body();
    body.data = buf;
    body.size = size;
    body.more = true;
    error_code ec = im.run([&](std::optional<error_code>& result) {
      http::async_read_some(im.stream, im.buffer, im.parser, [&result](error_code e, size_t) { result = e; });
    });
    if (ec == http::error::need_buffer) ec = {};
    size_t got = size - body.size;
    if (ec) {
      // The bytes that did arrive are handed out first; the failure comes next time.
      im.pendingError = base::Error("read response body: " + im.describe(ec).message());
      im.shut();
      if (got > 0) return got;
      continue;
    }
    if (got > 0) return got;
  }
}

void ClientResponse::close() { impl_->shut(); }

base::Result<std::string> readBody(ClientResponse& response, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = response.read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) {
      response.close();
      return base::fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  response.close();
  return out;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<CookieJar> jar)
    : timeout_(timeout), jar_(std::move(jar)), pool_(std::make_shared<ClientPool>()) {}

HttpClient HttpClient::withoutTimeout() const {
  // A stream stays open as long as the page wants: nothing to keep afterwards.
  HttpClient streaming(std::chrono::milliseconds(0), jar_);
  streaming.pool_ = nullptr;
  return streaming;
}

base::Result<std::unique_ptr<ClientResponse>> HttpClient::send(const base::Context& ctx,
                                                               const ClientRequest& request) const {
  std::string url = "http://" + request.hostHeader + request.target;
  std::string what = request.method.substr(0, 1) + base::toLowerAscii(request.method.substr(1));
  auto failWith = [&](const std::string& message) { return base::fail(what + " \"" + url + "\": " + message); };
  if (hasLineBreak(request.hostHeader)) return failWith("invalid Host header");
  for (const auto& h : request.headers)
    if (!isToken(h.name) || hasLineBreak(h.value)) return failWith("invalid header field " + h.name);

  std::optional<Clock::time_point> deadline;
  if (timeout_.count() > 0) deadline = Clock::now() + timeout_;
  if (auto d = ctx.deadline(); d && (!deadline || *d < *deadline)) deadline = *d;
  const std::string key = request.host + ":" + request.port;
  // A kept connection is only taken when nothing shows that the engine closed it. Should
  // it close it all the same before the request arrives, a GET, which may be sent
  // twice, goes again over a new connection; any other request only when not one byte
  // of it could be written, since otherwise the engine might have acted on it.
  const bool resendable = request.method == "GET";

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<ClientLink> link = pool_ && attempt == 0 ? pool_->take(key) : nullptr;
    const bool reused = link != nullptr;
    if (!link) {
      link = std::make_unique<ClientLink>();
      link->key = key;
    }
    auto impl = std::make_shared<ClientResponse::Impl>(ctx, std::move(link), pool_);
    impl->deadline = deadline;
    std::weak_ptr<ClientResponse::Impl> weak = impl;
    impl->cancelRegistration = ctx.onCancel([weak] {
      if (auto im = weak.lock()) im->cancel();
    });

    if (!reused) {
      Tcp::resolver resolver(impl->ioc);
      Tcp::resolver::results_type endpoints;
      error_code ec = impl->run([&](std::optional<error_code>& result) {
        resolver.async_resolve(request.host, request.port,
                               [&result, &endpoints](error_code e, Tcp::resolver::results_type r) {
                                 endpoints = std::move(r);
                                 result = e;
                               });
      });
      if (ec) {
        resolver.cancel();
        return failWith("lookup " + request.host + ": " + impl->describe(ec).message());
      }
      ec = impl->run([&](std::optional<error_code>& result) {
        impl->stream.async_connect(endpoints, [&result](error_code e, const Tcp::endpoint&) { result = e; });
      });
      if (ec) return failWith("dial tcp " + request.host + ":" + request.port + ": " + impl->describe(ec).message());
    }

    http::request<http::string_body> req;
    http::verb verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown)
      req.method_string(request.method);
    else
      req.method(verb);
    req.target(request.target);
    req.version(11);
    req.set(http::field::host, request.hostHeader);
    for (const auto& h : request.headers) req.set(h.name, h.value);
    if (jar_) {
      std::string cookies = jar_->cookieHeader(request.host, request.path());
      if (!cookies.empty()) req.set(http::field::cookie, cookies);
    }
    req.body() = request.body;
    req.prepare_payload();
    size_t written = 0;
    error_code ec = impl->run([&](std::optional<error_code>& result) {
      http::async_write(impl->stream, req, [&result, &written](error_code e, size_t n) {
        written = n;
        result = e;
      });
    });
    if (ec && reused && isStaleConnection(ec) && (resendable || written == 0)) continue;
    if (ec) return failWith(impl->describe(ec).message());

    impl->parser.header_limit(1 << 20);
    impl->parser.body_limit(boost::none);
    impl->parser.eager(true);
    ec = impl->run([&](std::optional<error_code>& result) {
      http::async_read_header(impl->stream, impl->buffer, impl->parser,
                              [&result](error_code e, size_t) { result = e; });
    });
    if (ec && reused && resendable && isStaleConnection(ec)) continue;
    if (ec) {
      std::string message = impl->describe(ec).message();
      if (ec == beast::error::timeout) message += " while awaiting headers";
      return failWith(message);
    }
    if (jar_) {
      std::vector<std::string> setCookies;
      for (const auto& field : impl->parser.get())
        if (field.name() == http::field::set_cookie) setCookies.emplace_back(field.value());
      if (!setCookies.empty()) jar_->setCookies(request.host, request.path(), setCookies);
    }
    return std::make_unique<ClientResponse>(std::move(impl));
  }
}

}  // namespace ostrel::desktop
