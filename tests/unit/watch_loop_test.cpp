// The watch loop against scripted captures: what it prints, and how it survives failures.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"

namespace ostrel::cli {
namespace {

core::Socket listener(int port) {
  return core::Socket{"tcp", "127.0.0.1", port, "0.0.0.0", 0, "LISTENING", 9, "", "", "loopback"};
}

// Captures only, whatever the kernel could tell.
const collector::WatchSettings kPolling{std::chrono::milliseconds(1), std::chrono::seconds(1), false};

core::Snapshot snap(std::vector<core::Socket> sockets) {
  core::Snapshot s;
  s.sockets = std::move(sockets);
  return s;
}

TEST(WatchLoop, PrintsChangesAndKeepsTheLastGoodReference) {
  base::Context ctx;
  std::vector<base::Result<core::Snapshot>> script = {
      snap({}),              // the first: the reference
      snap({}),              // no change: nothing printed
      snap({listener(80)}),  // opened 80
      base::Result<core::Snapshot>(base::fail("GetExtendedTcpTable failed: 122")),
      snap({listener(80), listener(81)}),  // compared with the capture before the failure
  };
  size_t next = 0;
  std::ostringstream out, err;
  // How it watches is said once the reference is taken: from that line on, every
  // change is reported.
  std::vector<bool> saidBefore;
  auto capture = [&]() -> base::Result<core::Snapshot> {
    saidBefore.push_back(
        err.str().find("polling every 1ms: kernel socket events are turned off; no notices of destroyed "
                       "sockets: kernel socket events are turned off\n") != std::string::npos);
    auto r = script[next++];
    if (next == script.size()) ctx.cancel();
    return r;
  };
  int status = watchLoop(ctx, kPolling, {}, capture, {out, err}, collector::startSocketEvents);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(next, script.size());
  EXPECT_EQ(saidBefore, (std::vector<bool>{false, true, true, true, true}));
  std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find(R"({"type":"socket_opened")"), std::string::npos);
  EXPECT_NE(text.find("tcp|127.0.0.1|80|"), std::string::npos);
  EXPECT_NE(text.find("tcp|127.0.0.1|81|"), std::string::npos);
  EXPECT_LT(text.find("|80|"), text.find("|81|"));
  EXPECT_NE(err.str().find(" snapshot failed: GetExtendedTcpTable failed: 122\n"), std::string::npos) << err.str();
}

TEST(WatchLoop, PrettyEventsFollowEachOther) {
  base::Context ctx;
  bool first = true;
  auto capture = [&]() -> base::Result<core::Snapshot> {
    if (std::exchange(first, false)) return snap({});
    ctx.cancel();
    return snap({listener(80), listener(81)});
  };
  std::ostringstream out, err;
  watchLoop(ctx, kPolling, {.pretty = true}, capture, {out, err}, collector::startSocketEvents);
  EXPECT_TRUE(out.str().starts_with("{\n  \"type\": \"socket_opened\",\n"));
  EXPECT_NE(out.str().find("\n}\n{\n  \"type\""), std::string::npos);
  EXPECT_TRUE(out.str().ends_with("\n}\n"));
}

}  // namespace
}  // namespace ostrel::cli
