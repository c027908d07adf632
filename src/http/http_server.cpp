#include "http/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/engine_limits.h"
#include "base/host_port.h"
#include "base/logger.h"
#include "http/event_queue.h"
#include "http/request_target.h"
#include "http/responses.h"

#if defined(BOOST_ASIO_WINDOWS)
#include <windows.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostrel::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
constexpr auto tupled = net::experimental::as_tuple(net::use_awaitable);

namespace {

std::string describeException(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// Our sockets stay ours: a tool the engine starts must not hold the listener or a
// client's connection, or the port stays taken after the engine has ended. The runner
// hands a child only its three streams (on POSIX it closes everything else in the
// child); Windows sockets are inheritable by default, so they are made not to be, for a
// system that would pass on more than the runner's handle list names.
template <typename Socket>
void keepFromChildren([[maybe_unused]] Socket& socket) {
#if defined(BOOST_ASIO_WINDOWS)
  // The IOCP service's handle type is a class that converts to the SOCKET it holds.
  auto handle = static_cast<SOCKET>(socket.native_handle());
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#endif
}

// Both ends of an accepted connection: they stay the same for its whole life.
base::ConnectionEnds connectionEnds(const tcp::socket& socket) {
  base::ConnectionEnds ends;
  error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return ends;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return ends;
  ends.localAddress = local.address().to_string();
  ends.localPort = local.port();
  ends.remoteAddress = remote.address().to_string();
  ends.remotePort = remote.port();
  return ends;
}

// Hands the free memory of every heap back to the system. glibc gives back the heap of
// an I/O thread only from its top, which a crowd of connections that went away leaves
// behind as free blocks in the middle; elsewhere there is nothing to do.
void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string plainResponse(unsigned status, std::string_view reason) {
  std::string body = std::to_string(status) + " " + std::string(reason);
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

struct Connection {
  explicit Connection(tcp::socket socket) : ends(connectionEnds(socket)), stream(std::move(socket)) {}
  const base::ConnectionEnds ends;
  beast::tcp_stream stream;
  bool idle = true;        // waiting for a request: closed at once on shutdown
  bool streaming = false;  // an event stream: ended on shutdown
  // The client's end of the stream (or an error) was read while a handler ran. Asio
  // reports the end once: a later read would wait for more until its timeout.
  bool peerEnded = false;
  std::shared_ptr<net::steady_timer> wake;  // an event stream's wake-up
};

class BeastServer : public HttpServer, public std::enable_shared_from_this<BeastServer> {
 public:
  BeastServer(Router router, HttpLimits limits) : router_(std::move(router)), limits_(limits), acceptor_(acceptIoc_) {}

  base::Status open(const std::string& addr) {
    auto split = base::splitHostPort(addr);
    if (!split) return base::fail("listen tcp " + addr + ": " + split.error().message());
    const std::string& host = split->host;
    const std::string& port = split->port;
    auto fail = [&](const std::string& op, const error_code& ec) {
      return base::fail("listen tcp " + addr + ": " + op + ": " + ec.message());
    };
    // A number only, and not handed to the resolver beyond 65535: it would take the
    // number modulo 65536, or a service name such as "http", and listen elsewhere.
    if (!port.empty() && !base::parsePort(port)) return base::fail("listen tcp " + addr + ": invalid port");
    error_code ec;
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return base::fail("listen tcp " + addr + ": unknown port or host: " + (ec ? ec.message() : "no address"));
    }
    tcp::endpoint endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
    if (acceptor_.open(endpoint.protocol(), ec); ec) return fail("socket", ec);
    keepFromChildren(acceptor_);
#if !defined(BOOST_ASIO_WINDOWS)
    // On Windows this option would let another program take the port over.
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
#endif
    if (acceptor_.bind(endpoint, ec); ec) return fail("bind", ec);
    if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec) return fail("listen", ec);
    port_ = acceptor_.local_endpoint().port();
    return {};
  }

  int port() const override { return port_; }

  base::Status run(const base::Context& ctx) override {
    auto self = shared_from_this();
    // The accept loop and the shutdown that closes the acceptor both run on the
    // listener's one thread: the acceptor is not safe to close while an accept completes
    // on another. The connections' io_context has no work of its own before the first
    // connection: it is kept running until the accept loop has ended.
    auto serving = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(ioc_.get_executor());
    net::co_spawn(acceptIoc_, acceptLoop(), [serving](std::exception_ptr) { serving->reset(); });
    auto stopRegistration = ctx.onCancel([self] { net::post(self->acceptIoc_, [self] { self->beginShutdown(); }); });
    // A deadline ends the context without a cancellation callback; watch for it too.
    std::thread deadlineWatch;
    if (ctx.deadline()) {
      deadlineWatch = std::thread([ctx, self] {
        while (!self->stopped_.load() && ctx.sleepFor(std::chrono::milliseconds(50))) {
        }
        if (!self->stopped_.load()) net::post(self->acceptIoc_, [self] { self->beginShutdown(); });
      });
    }
    std::thread acceptor([this] { acceptIoc_.run(); });
    std::thread second([this] { ioc_.run(); });
    ioc_.run();
    second.join();
    acceptor.join();
    stopped_ = true;
    if (deadlineWatch.joinable()) deadlineWatch.join();
    {
      // A worker posts its completion just before it ends.
      std::unique_lock lock(workersMu_);
      workersDone_.wait(lock, [this] { return workersRunning_ == 0; });
    }
    if (acceptError_) return base::fail(*acceptError_);
    return {};
  }

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::make_strand(ioc_), tupled);
      if (ec) {
        if (ec == net::error::operation_aborted || shuttingDown_) co_return;
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
          // Out of descriptors: wait a moment instead of spinning.
          net::steady_timer pause(acceptIoc_, std::chrono::milliseconds(50));
          co_await pause.async_wait(tupled);
          continue;
        }
        acceptError_ = "accept: " + ec.message();
        beginShutdown();
        co_return;
      }
      socket.set_option(tcp::no_delay(true), ec);
      keepFromChildren(socket);
      // Everything else a connection holds is made on its own strand, on an I/O thread.
      auto executor = socket.get_executor();
      net::post(executor,
                [self = shared_from_this(), socket = std::move(socket)]() mutable { self->serve(std::move(socket)); });
    }
  }

  void serve(tcp::socket socket) {
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(connMu_);
      if (shuttingDown_) return;
      connections_.insert(conn);
      peakSinceRelease_ = std::max(peakSinceRelease_, connections_.size());
    }
    auto executor = conn->stream.get_executor();
    net::co_spawn(executor, session(conn), [self = shared_from_this(), conn](std::exception_ptr failure) {
      // A handler or the library threw: the connection is lost, the engine serves on.
      if (failure) base::logLine("connection ended by an error: " + describeException(failure));
      self->forget(conn);
    });
  }

  void forget(const std::shared_ptr<Connection>& conn) {
    bool release = false;
    {
      std::lock_guard lock(connMu_);
      connections_.erase(conn);
      if (shuttingDown_ && connections_.empty() && graceTimer_) graceTimer_->cancel();
      // Once most of a crowd has gone, what it held goes back to the system shortly
      // after, when the rest has most likely gone too: a few times per crowd, never per
      // connection.
      const size_t open = connections_.size();
      if (!shuttingDown_ && peakSinceRelease_ - open >= kReleaseAfterClosed && open <= peakSinceRelease_ / 4) {
        peakSinceRelease_ = open;
        release = true;
      }
    }
    if (release) {
      // Handlers on the listener's thread run one at a time, and it runs until the
      // shutdown, which ends the wait. One that comes too late to run must not keep the
      // server alive, hence the weak reference.
      net::post(acceptIoc_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->scheduleRelease();
      });
    }
  }

  // On the listener's thread.
  void scheduleRelease() {
    if (releasePending_ || shuttingDown()) return;
    releasePending_ = true;
    releaseTimer_.expires_after(kReleaseDelay);
    releaseTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->releasePending_ = false;
      if (ec) return;
      {
        // Whatever closed during the wait is part of this release.
        std::lock_guard lock(self->connMu_);
        self->peakSinceRelease_ = self->connections_.size();
      }
      releaseFreeMemory();
    });
  }

  // Runs on the listener's thread: stop accepting, end idle connections and streams, and
  // close what is left once the grace period is over.
  void beginShutdown() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(connMu_);
      if (shuttingDown_) return;
      shuttingDown_ = true;
      open.assign(connections_.begin(), connections_.end());
    }
    error_code ec;
    acceptor_.close(ec);
    releaseTimer_.cancel();
    for (auto& conn : open) {
      net::post(conn->stream.get_executor(), [conn] {
        if (conn->idle || conn->streaming) {
          error_code ignored;
          conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          conn->stream.socket().close(ignored);
        }
        if (conn->wake) conn->wake->cancel();
      });
    }
    // The last connection to end cancels the wait from its own thread: the timer is only
    // ever touched under the connection lock.
    std::lock_guard lock(connMu_);
    graceTimer_ = std::make_shared<net::steady_timer>(ioc_, limits_.shutdownGrace);
    graceTimer_->async_wait([self = shared_from_this()](const error_code&) {
      // Whatever still runs is told to stop: a tool a request started is ended with it.
      self->requestsCtx_.cancel();
      std::vector<std::shared_ptr<Connection>> left;
      {
        std::lock_guard lock(self->connMu_);
        left.assign(self->connections_.begin(), self->connections_.end());
      }
      for (auto& conn : left) {
        net::post(conn->stream.get_executor(), [conn] {
          error_code ignored;
          conn->stream.socket().close(ignored);
        });
      }
    });
    if (connections_.empty()) graceTimer_->cancel();
  }

  bool shuttingDown() {
    std::lock_guard lock(connMu_);
    return shuttingDown_;
  }

  net::awaitable<void> session(std::shared_ptr<Connection> conn) {
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      conn->idle = true;
      if (shuttingDown()) co_return;
      if (!first && buffer.size() == 0) {
        if (conn->peerEnded) co_return;
        // Keep-alive: wait for the next request's first byte at most the idle time.
        conn->stream.expires_after(limits_.idleTimeout);
        auto [ec, n] = co_await conn->stream.async_read_some(buffer.prepare(4096), tupled);
        if (ec) co_return;
        buffer.commit(n);
      }
      first = false;
      conn->idle = false;
      conn->stream.expires_after(limits_.headerTimeout);
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.headerLimit));
      parser.body_limit(limits_.bodyLimit);
      auto [hec, hn] = co_await http::async_read_header(conn->stream, buffer, parser, tupled);
      // A declared length over the limit is refused by the parser with the header; the
      // handler still answers it, as a body that went on past the limit.
      bool bodyTooLarge = hec == http::error::body_limit;
      if (hec && !bodyTooLarge) {
        if (hec == http::error::header_limit) {
          co_await writeRaw(conn, plainResponse(431, "Request Header Fields Too Large"));
        } else if (hec != beast::error::timeout && hec != http::error::end_of_stream && hec != net::error::eof &&
                   hec != net::error::operation_aborted) {
          co_await writeRaw(conn, plainResponse(400, "Bad Request"));
        }
        co_return;
      }
      conn->stream.expires_never();
      if (!bodyTooLarge && !parser.is_done() && parser.get().version() >= 11 &&
          base::equalFoldASCII(parser.get()[http::field::expect], "100-continue")) {
        // Such a client waits for this before it sends the body.
        static const std::string goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await net::async_write(conn->stream, net::buffer(goAhead), tupled);
        if (cec) co_return;
      }
      if (!bodyTooLarge && !parser.is_done()) {
        auto [bec, bn] = co_await http::async_read(conn->stream, buffer, parser, tupled);
        if (bec == http::error::body_limit) {
          bodyTooLarge = true;
        } else if (bec) {
          if (bec != net::error::eof && bec != http::error::end_of_stream && bec != net::error::operation_aborted)
            co_await writeRaw(conn, plainResponse(400, "Bad Request"));
          co_return;
        }
      }
      auto& message = parser.get();
      Request req;
      req.method = std::string(message.method_string());
      req.target = std::string(message.target());
      for (const auto& field : message)
        req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      auto target = readRequestTarget(req.target, req.headers);
      if (!target) {
        co_await writeRaw(conn, plainResponse(static_cast<unsigned>(target.error().status), target.error().reason));
        co_return;
      }
      req.path = std::move(target->path);
      req.rawQuery = std::move(target->rawQuery);
      req.authority = std::move(target->authority);
      req.body = std::move(message.body());
      req.bodyTooLarge = bodyTooLarge;
      req.context = requestsCtx_.withCancel();
      req.connection = conn->ends;
      bool keepAlive = message.keep_alive() && !bodyTooLarge;
      unsigned version = message.version();

      const Handler& handler = router_(req);
      Response resp;
      if (handler.stream) {
        co_await serveStream(conn, handler, req, resp, version);
        co_return;
      }
      if (handler.blocks && handler.blocks()) {
        co_await runOnWorker(conn, buffer, handler, req, resp);
      } else {
        handler.serve(req, resp);
      }
      if (resp.closeConnection || shuttingDown()) keepAlive = false;
      bool ok = co_await writeResponse(conn, req, resp, version, keepAlive);
      req.context.cancel();
      if (!ok || !keepAlive) {
        error_code ignored;
        conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // A blocking handler runs on a worker; meanwhile a read on the connection notices a
  // client that goes away and ends the request's context, as the handler expects.
  net::awaitable<void> runOnWorker(std::shared_ptr<Connection> conn, beast::flat_buffer& buffer, const Handler& handler,
                                   const Request& req, Response& resp) {
    auto readDone =
        std::make_shared<net::steady_timer>(conn->stream.get_executor(), net::steady_timer::time_point::max());
    auto probe = std::make_shared<std::array<char, 1>>();
    auto pending = std::make_shared<bool>(true);
    auto pipelined = std::make_shared<std::string>();
    base::Context ctx = req.context;
    conn->stream.socket().async_read_some(
        net::buffer(*probe), [conn, ctx, probe, pending, pipelined, readDone](const error_code& ec, std::size_t n) {
          *pending = false;
          if (n > 0) pipelined->append(probe->data(), n);
          if (ec && ec != net::error::operation_aborted) {
            conn->peerEnded = true;
            ctx.cancel();
          }
          readDone->cancel();
        });
    co_await serveOnOwnThread(conn, handler, req, resp);
    if (*pending) {
      error_code ignored;
      conn->stream.socket().cancel(ignored);
      co_await readDone->async_wait(tupled);
    }
    if (conn->peerEnded) {
      // The client's end was read by the probe; a request still buffered may need more
      // bytes, and every later read must see that end at once rather than wait.
      error_code ignored;
      conn->stream.socket().shutdown(tcp::socket::shutdown_receive, ignored);
    }
    if (!pipelined->empty()) {
      // A byte of the next request arrived while the handler ran: keep it.
      auto into = buffer.prepare(pipelined->size());
      net::buffer_copy(into, net::buffer(*pipelined));
      buffer.commit(pipelined->size());
    }
  }

  // Every blocking request runs on a thread of its own, so that a tool that hangs delays
  // only the request that started it; past the bound the request is refused at once.
  net::awaitable<void> serveOnOwnThread(std::shared_ptr<Connection> conn, const Handler& handler, const Request& req,
                                        Response& resp) {
    {
      std::lock_guard lock(workersMu_);
      if (workersRunning_ >= base::kEngineBlockingRequests) {
        writeJSONError(resp, 503, kBusy);
        co_return;
      }
      ++workersRunning_;
    }
    auto executor = conn->stream.get_executor();
    auto done = std::make_shared<net::steady_timer>(executor, net::steady_timer::time_point::max());
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto release = [self = shared_from_this()] {
      std::lock_guard lock(self->workersMu_);
      --self->workersRunning_;
      self->workersDone_.notify_all();
    };
    try {
      std::thread([&handler, &req, &resp, done, finished, executor = std::optional(executor), release]() mutable {
        handler.serve(req, resp);
        finished->store(true);
        net::post(*executor, [done] { done->cancel(); });
        // The timer and the executor belong to the server's io_context, which may go
        // with the last reference to the server that release holds: drop them first.
        done.reset();
        executor.reset();
        release();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the same answer as past the bound.
      release();
      writeJSONError(resp, 503, kBusy);
      co_return;
    }
    while (!finished->load()) co_await done->async_wait(tupled);
  }

  static void fillHead(http::response<http::empty_body>& head, const Response& resp) {
    head.result(static_cast<unsigned>(resp.status));
    for (const auto& h : resp.headers) head.insert(h.name, h.value);
  }

  net::awaitable<bool> writeResponse(std::shared_ptr<Connection> conn, const Request& req, const Response& resp,
                                     unsigned version, bool keepAlive) {
    http::response<http::empty_body> head;
    head.version(version);
    fillHead(head, resp);
    const std::string& body = resp.bodyText();
    head.content_length(body.size());
    head.keep_alive(keepAlive);
    http::response_serializer<http::empty_body> sr(head);
    auto [ec, n] = co_await http::async_write_header(conn->stream, sr, tupled);
    if (ec) co_return false;
    if (req.method != "HEAD" && !body.empty()) {
      auto [wec, wn] = co_await net::async_write(conn->stream, net::buffer(body), tupled);
      if (wec) co_return false;
    }
    co_return true;
  }

  net::awaitable<void> writeRaw(std::shared_ptr<Connection> conn, std::string text) {
    conn->stream.expires_after(limits_.headerTimeout);
    co_await net::async_write(conn->stream, net::buffer(text), tupled);
    error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  net::awaitable<void> serveStream(std::shared_ptr<Connection> conn, const Handler& handler, const Request& req,
                                   Response& resp, unsigned version) {
    EventSubscription sub = handler.stream(req, resp);
    struct Unsubscribe {
      EventSubscription& sub;
      ~Unsubscribe() {
        if (sub.unsubscribe) sub.unsubscribe();
      }
    } unsubscribeOnExit{sub};
    if (!sub.queue) {
      co_await writeResponse(conn, req, resp, version, false);
      co_return;
    }
    http::response<http::empty_body> head;
    head.version(version);
    fillHead(head, resp);
    head.chunked(true);
    http::response_serializer<http::empty_body> sr(head);
    conn->streaming = true;
    auto wake = std::make_shared<net::steady_timer>(conn->stream.get_executor(), net::steady_timer::time_point::max());
    conn->wake = wake;
    auto executor = conn->stream.get_executor();
    sub.queue->setNotify([wake, executor] { net::post(executor, [wake] { wake->cancel(); }); });
    auto gone = std::make_shared<bool>(false);
    if (shuttingDown()) co_return;

    auto [hec, hn] = co_await http::async_write_header(conn->stream, sr, tupled);
    if (hec) co_return;
    static const std::string connected = ": connected\n\n";
    auto [cec, cn] = co_await net::async_write(conn->stream, http::make_chunk(net::buffer(connected)), tupled);
    if (cec) co_return;

    // The client sends nothing more on a stream; a read that ends means it went away.
    auto probe = std::make_shared<std::array<char, 512>>();
    auto rearm = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakRearm = rearm;
    *rearm = [conn, probe, gone, wake, weakRearm] {
      conn->stream.socket().async_read_some(net::buffer(*probe),
                                            [gone, wake, weakRearm](const error_code& ec, std::size_t) {
                                              if (ec) {
                                                *gone = true;
                                                wake->cancel();
                                              } else if (auto again = weakRearm.lock()) {
                                                (*again)();
                                              }
                                            });
    };
    (*rearm)();

    for (;;) {
      while (auto frame = sub.queue->take()) {
        auto [wec, wn] = co_await net::async_write(conn->stream, http::make_chunk(net::buffer(**frame)), tupled);
        if (wec) co_return;
      }
      if (*gone || shuttingDown()) break;
      wake->expires_at(net::steady_timer::time_point::max());
      co_await wake->async_wait(tupled);
    }
    sub.queue->setNotify(nullptr);
    error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
  }

  Router router_;
  HttpLimits limits_;
  // The connections run on two I/O threads. The listener has a thread of its own: an
  // accepted socket's reactor state is made on the thread that accepts it, and Asio
  // keeps that state for reuse after the socket closes. Made among the connections'
  // buffers and coroutine frames, these small blocks would keep a page of the I/O
  // threads' heap each after a crowd of connections has gone; on their own thread they
  // sit together in a heap that holds little else.
  net::io_context ioc_{2};
  net::io_context acceptIoc_{1};
  tcp::acceptor acceptor_;
  // The parent of every request's context: ended when the shutdown grace is over.
  base::Context requestsCtx_ = base::Context().withCancel();
  static constexpr const char* kBusy = "the engine is busy with other requests; try again shortly";
  std::mutex workersMu_;
  std::condition_variable workersDone_;
  size_t workersRunning_ = 0;
  int port_ = 0;
  std::mutex connMu_;
  std::set<std::shared_ptr<Connection>> connections_;
  size_t peakSinceRelease_ = 0;  // most connections open at once since memory was last released
  static constexpr size_t kReleaseAfterClosed = 256;
  static constexpr std::chrono::seconds kReleaseDelay{1};
  net::steady_timer releaseTimer_{acceptIoc_};  // on the listener's thread
  bool releasePending_ = false;                 // on the listener's thread
  bool shuttingDown_ = false;
  std::shared_ptr<net::steady_timer> graceTimer_;
  std::optional<std::string> acceptError_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

base::Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& addr, Router router,
                                                             HttpLimits limits) {
  auto server = std::make_shared<BeastServer>(std::move(router), limits);
  if (auto opened = server->open(addr); !opened) return base::fail(opened.error());
  // The caller owns the server through a thin holder; coroutines keep the object alive
  // through shared_from_this while they run.
  struct Holder : HttpServer {
    std::shared_ptr<BeastServer> impl;
    base::Status run(const base::Context& ctx) override { return impl->run(ctx); }
    int port() const override { return impl->port(); }
  };
  auto holder = std::make_unique<Holder>();
  holder->impl = std::move(server);
  return std::unique_ptr<HttpServer>(std::move(holder));
}

}  // namespace ostrel::http
