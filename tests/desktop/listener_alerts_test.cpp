/*
 * Checks how engine socket events become desktop notices. allInterfaceListener picks a listener on
 * all interfaces out of one event, and describeListeners words either one listener or a counted
 * burst. ListenerAlerts receives stream lines through Readers and calls back with notices. The
 * stream test fixes the timing: the first notice goes out at once, later ones are gathered over
 * the pause, and a fingerprint is announced only once across all Readers of the same
 * ListenerAlerts.
 */
#include "desktop/listener_alerts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace ostrel::desktop;
using namespace std::chrono_literals;

// Wraps an already serialized socket object in a socket_opened event; the fingerprint is what
// ListenerAlerts uses to recognise a listener it has already announced.
std::string eventData(const std::string& socket, const std::string& fingerprint = "fp") {
  return R"({"type":"socket_opened","at":"2026-12-17T10:00:00Z","socket":)" + socket + R"(,"fingerprint":")" +
         fingerprint + R"("})";
}

std::string listenerSocket(const std::string& protocol, int port, const std::string& scope,
                           const std::string& state = "LISTENING") {
  return R"({"protocol":")" + protocol + R"(","local_addr":"0.0.0.0","local_port":)" + std::to_string(port) +
         R"(,"state":")" + state + R"(","pid":4242,"process_name":"python3","scope":")" + scope + R"("})";
}

// A notice needs type socket_opened, scope all_interfaces and a listening state, compared without
// case. Malformed JSON or a missing socket gives no value rather than an error.
TEST(AllInterfaceListener, OnlyListenersOnAllInterfacesAreAnnounced) {
  struct Case {
    const char* name;
    std::string type;
    std::string data;
    bool announced;
  };
  const std::vector<Case> cases = {
      {"tcp listener", "socket_opened", eventData(listenerSocket("tcp", 8080, "all_interfaces")), true},
      {"udp socket", "socket_opened", eventData(listenerSocket("udp", 5353, "all_interfaces")), true},
      {"state in other case", "socket_opened", eventData(listenerSocket("tcp", 1, "all_interfaces", "Listen")), true},
      {"loopback listener", "socket_opened", eventData(listenerSocket("tcp", 8080, "loopback")), false},
      {"one interface", "socket_opened", eventData(listenerSocket("tcp", 8080, "specific_interface")), false},
      {"connection", "socket_opened", eventData(listenerSocket("tcp", 8080, "all_interfaces", "ESTABLISHED")), false},
      {"closed", "socket_closed", eventData(listenerSocket("tcp", 8080, "all_interfaces")), false},
      {"not JSON", "socket_opened", "{\"socket\":", false},
      {"no socket", "socket_opened", R"({"type":"socket_opened"})", false},
  };
  for (const auto& c : cases) {
    auto l = allInterfaceListener(c.type, c.data);
    EXPECT_EQ(l.has_value(), c.announced) << c.name;
  }
  auto l = allInterfaceListener("socket_opened", eventData(listenerSocket("tcp", 8080, "all_interfaces"), "tcp|x"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->port, 8080);
  EXPECT_EQ(l->pid, 4242);
  EXPECT_EQ(l->processName, "python3");
  EXPECT_EQ(l->fingerprint, "tcp|x");
}

// For a burst, the title uses the count argument, not the list size. The body lists the listeners
// given and ends with "and N more" worked out from that count: 2500 - 3 = 2497. No name and no pid
// reads owner unknown, and a pid alone shows just the PID.
TEST(DescribeListeners, OneIsNamedABurstIsCounted) {
  OpenedListener web{"tcp", "0.0.0.0", 8080, 4242, "python3", "a"};
  OpenedListener nameless{"udp", "::", 5353, 0, "", "b"};
  OpenedListener pidOnly{"tcp", "::", 22, 7, "", "c"};
  auto one = describeListeners({web}, 1);
  EXPECT_EQ(one.title, "New listener on all interfaces");
  EXPECT_EQ(one.body, "TCP port 8080 (python3, PID 4242)");
  auto burst = describeListeners({web, nameless, pidOnly}, 2500);
  EXPECT_EQ(burst.title, "2500 new listeners on all interfaces");
  EXPECT_EQ(burst.body,
            "TCP port 8080 (python3, PID 4242)\nUDP port 5353 (owner unknown)\nTCP port 22 (PID 7)\n"
            "and 2497 more");
}

// Notices as they arrive, for the test to wait on.
class Received {
 public:
  // Notifies while holding the lock, so a waiter cannot miss an alert added between its check and
  // its wait.
  void add(const ListenerAlert& a) {
    std::lock_guard lock(mu_);
    alerts_.push_back(a);
    cv_.notify_all();
  }
  // Returns once at least n alerts have arrived or the limit has passed, with everything received
  // so far; callers check the size to tell which.
  std::vector<ListenerAlert> waitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return alerts_.size() >= n; });
    return alerts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ListenerAlert> alerts_;
};

// One server-sent event: an event line, a data line and a blank line, each ending with the given
// line ending.
void sendFrame(ListenerAlerts::Reader& reader, const std::string& data, const char* newline = "\n") {
  reader.takeLine(std::string("event: socket_opened") + newline);
  reader.takeLine("data: " + data + newline);
  reader.takeLine(newline);
}

// Each Reader carries one page's line state, while the ListenerAlerts both Readers share keeps the
// announced fingerprints and the pause. That is why port 1000 coming from secondPage is not
// announced again. The ten ports 2000 to 2009 arrive within the 300 ms pause and come out as one
// notice, with three listeners named and "and 7 more".
TEST(ListenerAlerts, TheFirstGoesOutAtOnceABurstAfterThePauseAndEachListenerOnce) {
  Received received;
  ListenerAlerts alerts([&](const ListenerAlert& a) { received.add(a); }, 300ms);
  ListenerAlerts::Reader page(alerts);
  ListenerAlerts::Reader secondPage(alerts);

  // CRLF line endings are read the same as LF.
  sendFrame(page, eventData(listenerSocket("tcp", 1000, "all_interfaces"), "tcp|1000"), "\r\n");
  auto first = received.waitFor(1, 2s);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].body, "TCP port 1000 (python3, PID 4242)");

  // The same listener from another page's stream, connections and loopback: nothing.
  sendFrame(secondPage, eventData(listenerSocket("tcp", 1000, "all_interfaces"), "tcp|1000"));
  sendFrame(page, eventData(listenerSocket("tcp", 1001, "all_interfaces", "ESTABLISHED"), "tcp|c"));
  sendFrame(page, eventData(listenerSocket("tcp", 1002, "loopback"), "tcp|lo"));
  for (int port = 2000; port < 2010; ++port) {
    sendFrame(page, eventData(listenerSocket("tcp", port, "all_interfaces"), "tcp|" + std::to_string(port)));
  }
  auto all = received.waitFor(2, 3s);
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[1].title, "10 new listeners on all interfaces");
  EXPECT_THAT(all[1].body, ::testing::EndsWith("and 7 more"));
  // Waiting past the pause with no third notice shows that the burst was sent once.
  EXPECT_EQ(received.waitFor(3, 600ms).size(), 2U);
}

}  // namespace
