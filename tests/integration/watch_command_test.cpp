// The watch command as a user runs it: it reports a listener this test opens and closes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "support/child_posix.h"
#include "support/sockets_posix.h"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Reads events until one about our own port of the wanted type arrives.
std::optional<json::object> awaitEvent(ostrel::testing::RunningProgram& watch, const std::string& type, int port) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = watch.readLine(1s);
    if (!line) continue;
    json::object e = json::parse(*line).as_object();
    const auto& s = e.at("socket").as_object();
    if (s.at("local_port").as_int64() == port && s.at("pid").as_int64() == getpid() && e.at("type").as_string() == type)
      return e;
  }
  return std::nullopt;
}

TEST(WatchCommand, ReportsOpenedThenClosedListener) {
  ostrel::testing::RunningProgram watch({OSTREL_SERVICE_BIN, "watch", "-interval", "100ms"});
  // The first capture is only the reference: the watch says how it watches once it has it.
  ASSERT_NE(watch.awaitStderrLine(15s).find('\n'), std::string::npos) << "the watch never said how it watches";
  auto listener = ostrel::testing::TestSocket::tcpListener("127.0.0.1");
  int port = listener.port();
  auto opened = awaitEvent(watch, "socket_opened", port);
  ASSERT_TRUE(opened) << watch.stderrText();
  EXPECT_EQ(opened->at("socket").as_object().at("state").as_string(), "LISTENING");
  EXPECT_FALSE(opened->contains("old_state"));
  std::string fingerprint = "tcp|127.0.0.1|" + std::to_string(port) + "|0.0.0.0|0|" + std::to_string(getpid());
  EXPECT_EQ(opened->at("fingerprint").as_string(), fingerprint);

  listener.close();
  auto closed = awaitEvent(watch, "socket_closed", port);
  ASSERT_TRUE(closed) << watch.stderrText();
  EXPECT_EQ(closed->at("fingerprint").as_string(), fingerprint);
}

}  // namespace
