#pragma once
// Tells the person at the desktop when a program starts listening on all interfaces.
// The proxy hands every line of the event stream it relays to the page; the frames of
// socket_opened events for a listener of scope all_interfaces become notices. A burst
// never becomes a burst of notices: the first goes out at once, what follows within
// the pause is gathered into one notice when the pause is over. A listener seen twice
// (two pages, or a page that reconnected while the event was relayed) is told once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ostrel::desktop {

inline constexpr std::chrono::seconds kAlertPause{5};
// How many listeners a gathered notice names before it counts the rest.
inline constexpr size_t kAlertNamed = 3;
// How many listeners are remembered to tell each one once.
inline constexpr size_t kAlertRemembered = 4096;

struct ListenerAlert {
  std::string title;
  std::string body;
};

// One new listener as the stream's event gives it.
struct OpenedListener {
  std::string protocol;  // "tcp" or "udp"
  std::string address;
  int64_t port = 0;
  int64_t pid = 0;
  std::string processName;
  std::string fingerprint;
};

// The listener an event frame announces, or nullopt for any other frame (another type,
// a connection, a listener bound to one interface or loopback, data that is not an
// event).
std::optional<OpenedListener> allInterfaceListener(std::string_view eventType, std::string_view data);

// "New listener on all interfaces" / "TCP port 8080 (python3, PID 4242)", or for more
// than one "N new listeners on all interfaces" and the first kAlertNamed of them.
ListenerAlert describeListeners(const std::vector<OpenedListener>& listeners, size_t total);

class ListenerAlerts {
 public:
  using Notify = std::function<void(const ListenerAlert&)>;
  explicit ListenerAlerts(Notify notify, std::chrono::milliseconds pause = kAlertPause);
  ~ListenerAlerts();
  ListenerAlerts(const ListenerAlerts&) = delete;
  ListenerAlerts& operator=(const ListenerAlerts&) = delete;

  // One relay's reading of the stream: lines in order, each with its line feed. Each
  // relay (each page's stream) keeps its own frame, so two streams never mix lines.
  class Reader {
   public:
    explicit Reader(ListenerAlerts& alerts) : alerts_(alerts) {}
    void takeLine(std::string_view line);

   private:
    ListenerAlerts& alerts_;
    std::string eventType_;
    std::string data_;
  };

 private:
  void offer(OpenedListener listener);
  void run();

  Notify notify_;
  const std::chrono::milliseconds pause_;
  std::mutex mu_;  // guards everything below; never held while notify_ runs
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<OpenedListener> pending_;  // the first kAlertNamed of a burst
  size_t pendingTotal_ = 0;
  std::chrono::steady_clock::time_point quietUntil_{};
  std::unordered_set<std::string> told_;
  std::deque<std::string> toldOrder_;
  std::thread worker_;
};

}  // namespace ostrel::desktop
