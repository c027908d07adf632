/*
 * Turns the relayed event stream into desktop notices. Each relay's Reader gathers lines into
 * frames, and allInterfaceListener keeps only frames announcing an all-interface listener. offer
 * drops fingerprints already told and queues the rest under the mutex. One worker thread sends the
 * queue through notify_, at most once per pause, with the mutex released while it does.
 */
#include "desktop/listener_alerts.h"

#include "base/ascii.h"
#include "base/json_decode.h"

namespace ostrel::desktop {

namespace {

// Without a positive PID the owner is unknown, even when a process name came: "UDP port 53 (owner
// unknown)".
std::string describe(const OpenedListener& l) {
  std::string text = base::toUpperAscii(l.protocol) + " port " + std::to_string(l.port);
  if (!l.processName.empty() && l.pid > 0) {
    text += " (" + l.processName + ", PID " + std::to_string(l.pid) + ")";
  } else if (l.pid > 0) {
    text += " (PID " + std::to_string(l.pid) + ")";
  } else {
    text += " (owner unknown)";
  }
  return text;
}

}  // namespace

std::optional<OpenedListener> allInterfaceListener(std::string_view eventType, std::string_view data) {
  if (eventType != "socket_opened") return std::nullopt;
  OpenedListener l;
  std::string state, scope;
  base::JsonFields socket;
  socket.text("protocol", &l.protocol)
      .text("local_addr", &l.address)
      .integer("local_port", &l.port)
      .integer("pid", &l.pid)
      .text("process_name", &l.processName)
      .text("state", &state)
      .text("scope", &scope);
  // The socket callback runs only when that member exists, so this flag tells a missing socket
  // from an empty one.
  bool hasSocket = false;
  base::JsonFields event;
  event.text("fingerprint", &l.fingerprint).raw("socket", [&](const base::JsonValue& v) -> base::Status {
    hasSocket = v.kind == base::JsonValue::Kind::object;
    return base::decodeJsonObject(v, socket, {"socket"});
  });
  // An event we cannot read is not one to announce.
  if (!base::decodeJson(data, event, {"event"}) || !hasSocket) return std::nullopt;
  // Either spelling of the listening state is accepted, in any letter case.
  if (!base::equalFoldAscii(state, "LISTENING") && !base::equalFoldAscii(state, "LISTEN")) return std::nullopt;
  if (scope != "all_interfaces") return std::nullopt;
  if (l.fingerprint.empty()) {
    l.fingerprint = l.protocol + "|" + l.address + "|" + std::to_string(l.port) + "|" + std::to_string(l.pid);
  }
  return l;
}

ListenerAlert describeListeners(const std::vector<OpenedListener>& listeners, size_t total) {
  // With total 5 and three named, the body has three lines and "and 2 more", under "5 new
  // listeners on all interfaces".
  if (total <= 1 && !listeners.empty()) return {"New listener on all interfaces", describe(listeners.front())};
  std::string body;
  for (const auto& l : listeners) body += (body.empty() ? "" : "\n") + describe(l);
  if (total > listeners.size()) body += "\nand " + std::to_string(total - listeners.size()) + " more";
  return {std::to_string(total) + " new listeners on all interfaces", body};
}

// worker_ is declared last, so every other member exists before run starts.
ListenerAlerts::ListenerAlerts(Notify notify, std::chrono::milliseconds pause)
    : notify_(std::move(notify)), pause_(pause), worker_([this] { run(); }) {}

ListenerAlerts::~ListenerAlerts() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so run's wait predicates see it; pending notices are dropped, not sent.
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

// A blank line ends a frame: it is judged and the frame starts empty. Lines other than event: and
// data: are ignored.
void ListenerAlerts::Reader::takeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    if (auto l = allInterfaceListener(eventType_, data_)) alerts_.offer(std::move(*l));
    eventType_.clear();
    data_.clear();
    return;
  }
  auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    if (!line.starts_with(name)) return std::nullopt;
    std::string_view value = line.substr(name.size());
    // One space after the colon belongs to the syntax, not the value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    return value;
  };
  if (auto type = field("event:")) {
    eventType_ = *type;
  } else if (auto value = field("data:")) {
    // A frame's data lines join with line feeds; one event's data is one line here,
    // and a frame far larger than any event is not one of ours.
    if (data_.size() + value->size() > (1 << 20)) return;
    if (!data_.empty()) data_ += '\n';
    data_ += *value;
  }
}

void ListenerAlerts::offer(OpenedListener listener) {
  {
    std::lock_guard lock(mu_);
    // A fingerprint already told ends here, before it is counted.
    if (!told_.insert(listener.fingerprint).second) return;
    toldOrder_.push_back(listener.fingerprint);
    // The memory is bounded first in, first out; a fingerprint dropped here would be told again.
    if (toldOrder_.size() > kAlertRemembered) {
      told_.erase(toldOrder_.front());
      toldOrder_.pop_front();
    }
    // Beyond kAlertNamed a listener is only counted, not kept.
    if (pending_.size() < kAlertNamed) pending_.push_back(std::move(listener));
    ++pendingTotal_;
  }
  wake_.notify_all();
}

void ListenerAlerts::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || pendingTotal_ > 0; });
    if (stopping_) return;
    // A notice went out a moment ago: what comes now waits for the pause to end and
    // goes out with whatever else came in the meantime.
    if (wake_.wait_until(lock, quietUntil_, [&] { return stopping_; })) return;
    // Taken after the pause, so everything offered during it goes into this notice.
    std::vector<OpenedListener> listeners = std::move(pending_);
    const size_t total = pendingTotal_;
    pending_.clear();
    pendingTotal_ = 0;
    quietUntil_ = std::chrono::steady_clock::now() + pause_;
    // Unlocked so offer is not blocked while notify_ runs.
    lock.unlock();
    notify_(describeListeners(listeners, total));
    lock.lock();
  }
}

}  // namespace ostrel::desktop
