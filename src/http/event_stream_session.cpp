/*
 * Serves one event stream: it takes a subscription from the handler, sends the stream head and a
 * ": connected" line, then writes each queued frame as its own chunk. A queue notify and the probe
 * read both wake the loop through one shared timer. The stream ends when the client goes,
 * stopping() turns true or a write fails, and the guard runs unsubscribe on every exit.
 */
#include "http/event_stream_session.h"

#include <array>
#include <boost/asio/post.hpp>
#include <string>

#include "http/event_queue.h"
#include "http/response_writer.h"

namespace ostrel::http {

net::awaitable<void> serveEventStream(std::shared_ptr<Connection> conn, const Handler& handler, const Request& req,
                                      Response& resp, unsigned version, std::function<bool()> stopping) {
  EventSubscription sub = handler.stream(req, resp);
  // Runs on every way out of the coroutine, early returns included, and only if the handler set
  // unsubscribe.
  struct Unsubscribe {
    EventSubscription& sub;
    ~Unsubscribe() {
      if (sub.unsubscribe) sub.unsubscribe();
    }
  } unsubscribeOnExit{sub};
  // Without a queue the handler answered as an ordinary response, which is written as it stands.
  if (!sub.queue) {
    co_await writeResponse(conn, req, resp, version, false);
    co_return;
  }
  conn->streaming = true;
  auto wake = std::make_shared<net::steady_timer>(conn->stream.get_executor(), net::steady_timer::time_point::max());
  conn->wake = wake;
  auto executor = conn->stream.get_executor();
  // Notify runs on the offering thread; posting the cancel moves it onto the connection's
  // executor.
  sub.queue->setNotify([wake, executor] { net::post(executor, [wake] { wake->cancel(); }); });
  auto gone = std::make_shared<bool>(false);
  if (stopping()) co_return;

  if (!co_await writeStreamHead(conn, resp, version)) co_return;
  static const std::string kConnected = ": connected\n\n";
  if (!co_await writeStreamChunk(conn, kConnected)) co_return;

  // The client sends nothing more on a stream; a read that ends means it went away.
  auto probe = std::make_shared<std::array<char, 512>>();
  auto rearm = std::make_shared<std::function<void()>>();
  // The read handler holds rearm only weakly, so the closure keeps no reference to itself and goes
  // with the coroutine frame; a read that completes after that does not start another.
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
      if (!co_await writeStreamChunk(conn, **frame)) co_return;
    }
    if (*gone || stopping()) break;
    // Back to max so the wait lasts until something cancels the timer.
    wake->expires_at(net::steady_timer::time_point::max());
    co_await wake->async_wait(kTupled);
  }
  // Cleared first, so a later offer posts nothing to this stream's timer.
  sub.queue->setNotify(nullptr);
  error_code ignored;
  conn->stream.socket().shutdown(Tcp::socket::shutdown_both, ignored);
  conn->stream.socket().close(ignored);
}

}  // namespace ostrel::http
