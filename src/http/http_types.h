#pragma once
// Plain request and response values between the HTTP front and the handlers, so
// that handlers and their tests never see the HTTP library.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/connection_ends.h"
#include "base/context.h"

namespace ostrel::http {

struct HeaderField {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  // The path decoded, except that escaped slashes and percent signs stay escaped
  // ("%2F", "%25"): an escaped slash is data within a segment, never a separator, and
  // every "%" left starts an escape.
  std::string path;
  std::string rawQuery;
  // host[:port] of an absolute-form target ("GET http://host:port/path"), which names
  // the host in place of the Host field; nullopt for the usual "/path".
  std::optional<std::string> authority;
  std::vector<HeaderField> headers;
  std::string body;
  bool bodyTooLarge = false;  // more than the body limit was sent; body holds the first part
  base::Context context;      // ends when the client goes away
  // The TCP connection it came on, our end and the client's: who sent it can be found
  // from these in the system's socket tables.
  base::ConnectionEnds connection;
  // Who sent it, as the JSON data of the timeline records about it: filled in by the
  // guard of a route that changes the machine once it has let the request through.
  std::string callerData;

  // The first value of a header, by name in any letter case; empty when absent.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  // The body: either owned text or a shared, immutable one (a cached encoding).
  std::string body;
  std::shared_ptr<const std::string> sharedBody;
  bool closeConnection = false;

  void setHeader(std::string name, std::string value);
  const std::string& bodyText() const { return sharedBody ? *sharedBody : body; }
};

class EventQueue;

// What an event-stream handler hands to the front: the queue to drain until the
// client goes away or the server stops, and what to do when the stream ends.
struct EventSubscription {
  std::shared_ptr<EventQueue> queue;
  std::function<void()> unsubscribe;
};

struct Handler {
  // Runs on an I/O thread unless `blocks` says it may block now; then it runs on a
  // worker, with the request context ending if the client goes away meanwhile.
  std::function<void(const Request&, Response&)> serve;
  std::function<bool()> blocks;
  // Set for the event stream instead of `serve`: fills the response head and
  // subscribes; the front then writes each queued frame as it comes.
  std::function<EventSubscription(const Request&, Response&)> stream;
};

}  // namespace ostrel::http
