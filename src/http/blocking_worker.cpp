#include "http/blocking_worker.h"

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/engine_limits.h"
#include "http/responses.h"

namespace ostrel::http {

namespace {

constexpr const char* kBusy = "the engine is busy with other requests; try again shortly";

}  // namespace

net::awaitable<void> BlockingWorkers::serve(std::shared_ptr<Connection> conn, beast::flat_buffer& buffer,
                                            const Handler& handler, const Request& req, Response& resp) {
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
    co_await readDone->async_wait(kTupled);
  }
  if (conn->peerEnded) {
    // The client's end was read by the probe; a request still buffered may need more
    // bytes, and every later read must see that end at once rather than wait.
    error_code ignored;
    conn->stream.socket().shutdown(Tcp::socket::shutdown_receive, ignored);
  }
  if (!pipelined->empty()) {
    // A byte of the next request arrived while the handler ran: keep it.
    auto into = buffer.prepare(pipelined->size());
    net::buffer_copy(into, net::buffer(*pipelined));
    buffer.commit(pipelined->size());
  }
}

net::awaitable<void> BlockingWorkers::serveOnOwnThread(std::shared_ptr<Connection> conn, const Handler& handler,
                                                       const Request& req, Response& resp) {
  {
    std::lock_guard lock(count_->mu);
    if (count_->running >= base::kEngineBlockingRequests) {
      writeJsonError(resp, 503, kBusy);
      co_return;
    }
    ++count_->running;
  }
  auto executor = conn->stream.get_executor();
  auto done = std::make_shared<net::steady_timer>(executor, net::steady_timer::time_point::max());
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto release = [count = count_] {
    std::lock_guard lock(count->mu);
    --count->running;
    count->done.notify_all();
  };
  try {
    std::thread([&handler, &req, &resp, done, finished, executor = std::optional(executor), release]() mutable {
      handler.serve(req, resp);
      finished->store(true);
      net::post(*executor, [done] { done->cancel(); });
      // The timer and the executor belong to the server's io_context, which may go as
      // soon as release has counted this worker out: drop them first.
      done.reset();
      executor.reset();
      release();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the same answer as past the bound.
    release();
    writeJsonError(resp, 503, kBusy);
    co_return;
  }
  while (!finished->load()) co_await done->async_wait(kTupled);
}

void BlockingWorkers::waitUntilIdle() {
  std::unique_lock lock(count_->mu);
  count_->done.wait(lock, [this] { return count_->running == 0; });
}

}  // namespace ostrel::http
