#include "http/http_server.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/host_port.h"
#include "base/logger.h"
#include "http/blocking_worker.h"
#include "http/connection.h"
#include "http/heap_release.h"
#include "http/http_session.h"

#if defined(BOOST_ASIO_WINDOWS)
#include <windows.h>
#endif

namespace ostrel::http {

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
    Tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port, Tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return base::fail("listen tcp " + addr + ": unknown port or host: " + (ec ? ec.message() : "no address"));
    }
    Tcp::endpoint endpoint = results.begin()->endpoint();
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
    // A worker posts its completion just before it ends.
    workers_.waitUntilIdle();
    if (acceptError_) return base::fail(*acceptError_);
    return {};
  }

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::make_strand(ioc_), kTupled);
      if (ec) {
        if (ec == net::error::operation_aborted || shuttingDown_) co_return;
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
          // Out of descriptors: wait a moment instead of spinning.
          net::steady_timer pause(acceptIoc_, std::chrono::milliseconds(50));
          co_await pause.async_wait(kTupled);
          continue;
        }
        acceptError_ = "accept: " + ec.message();
        beginShutdown();
        co_return;
      }
      socket.set_option(Tcp::no_delay(true), ec);
      keepFromChildren(socket);
      // Everything else a connection holds is made on its own strand, on an I/O thread.
      auto executor = socket.get_executor();
      net::post(executor,
                [self = shared_from_this(), socket = std::move(socket)]() mutable { self->serve(std::move(socket)); });
    }
  }

  void serve(Tcp::socket socket) {
    auto conn = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(connMu_);
      if (shuttingDown_) return;
      connections_.insert(conn);
      heap_.opened(connections_.size());
    }
    auto executor = conn->stream.get_executor();
    net::co_spawn(executor, runSession(conn, sessionServices()),
                  [self = shared_from_this(), conn](std::exception_ptr failure) {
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
      release = !shuttingDown_ && heap_.closed(connections_.size());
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
    releaseTimer_.expires_after(HeapReleasePolicy::kDelay);
    releaseTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->releasePending_ = false;
      if (ec) return;
      {
        // Whatever closed during the wait is part of this release.
        std::lock_guard lock(self->connMu_);
        self->heap_.releasing(self->connections_.size());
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
          conn->stream.socket().shutdown(Tcp::socket::shutdown_both, ignored);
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

  // The server outlives its sessions: each one's completion holds it.
  SessionServices sessionServices() {
    return {router_, limits_, requestsCtx_, workers_, [this] { return shuttingDown(); }};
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
  Tcp::acceptor acceptor_;
  // The parent of every request's context: ended when the shutdown grace is over.
  base::Context requestsCtx_ = base::Context().withCancel();
  BlockingWorkers workers_;
  int port_ = 0;
  std::mutex connMu_;
  std::set<std::shared_ptr<Connection>> connections_;
  HeapReleasePolicy heap_;                      // under connMu_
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
