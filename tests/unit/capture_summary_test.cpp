// The dashboard's summary made from a capture says byte for byte what reading the
// capture's own JSON back would say, awkward text and numbers included.

#include <gtest/gtest.h>

#include <limits>

#include "core/json.h"
#include "dashboard/summary.h"
#include "server/capture_summary.h"

namespace {

using ostrel::core::Snapshot;
using ostrel::core::Socket;

// Sets only the fields the summary cases vary; every other field keeps the Socket's defaults, so a
// case sets remote ends, device or path afterwards.
Socket socket(std::string proto, std::string addr, int64_t port, std::string state, std::string scope,
              std::string process, int64_t pid) {
  Socket s;
  s.protocol = std::move(proto);
  s.localAddr = std::move(addr);
  s.localPort = port;
  s.state = std::move(state);
  s.scope = std::move(scope);
  s.processName = std::move(process);
  s.pid = pid;
  return s;
}

// The summary as it was made before: the capture encoded, decoded, then summarised.
std::string summaryThroughJson(const Snapshot& snap) {
  // A failing step returns text instead of asserting, so the failure shows up as a mismatch
  // against the direct summary.
  auto raw = ostrel::core::toJson(snap, false);
  if (!raw) return "encode failed: " + raw.error().message();
  auto decoded = ostrel::dashboard::decodeDesktopSnapshot(*raw);
  if (!decoded) return "decode failed: " + decoded.error().message();
  ostrel::base::JsonWriter w;
  ostrel::dashboard::writeDesktopSummary(w, ostrel::dashboard::summarizeSnapshot(std::move(*decoded)));
  // The newline is part of the expected text, because the comparison with encodeCaptureSummary is
  // byte for byte.
  return w.take() + "\n";
}

Snapshot awkwardCapture() {
  Snapshot snap;
  // All nine sub-second digits are non-zero, so any rounding of the timestamp on either path would
  // show.
  snap.capturedAt = ostrel::base::Time{} + std::chrono::nanoseconds(1'797'000'000'123'456'789);
  snap.platform = "linux";
  // A lone 0xff and an overlong two-byte NUL, neither valid UTF-8.
  snap.hostname = "host\xff-\xc0\x80";
  snap.metrics.collector = "netlink";
  snap.metrics.socketCount = 9;
  snap.metrics.attributedCount = 7;
  snap.metrics.unattributedCount = 2;
  // In doubles 0.1 + 0.2 is not exactly 0.3, so both paths must print the same digits. The stages
  // add a tiny value, a fractional one and a name holding an encoded UTF-16 surrogate.
  snap.metrics.durationMs = 0.1 + 0.2;
  snap.metrics.stageDurationMs = {{"tables", 1e-7}, {"owners", 12345.678}, {"names\xed\xa0\x80", 3.0}};
  // Names that differ only in bytes that are not UTF-8: the order must not depend on
  // whether they were replaced before sorting.
  snap.sockets = {
      socket("tcp", "0.0.0.0", 8080, "LISTENING", "all_interfaces", "a\xff", 40),
      socket("tcp", "0.0.0.0", 8080, "LISTENING", "all_interfaces", "a\xef\xbf\xbd", 41),
      socket("tcp", "0.0.0.0", 8080, "LISTENING", "all_interfaces", "a\x7f", 42),
      socket("udp", "::", 53, "LISTENING", "all_interfaces", "dns\xe2\x80\xa8line", 7),
      socket("tcp", "127.0.0.1", 5000, "ESTABLISHED", "loopback", std::string("nul\0byte", 8), 0),
      socket("tcp", "10.0.0.2", 22, "ESTABLISHED", "specific_interface", "sshd \"<x>\"\t&", 9),
      socket("tcp", "0.0.0.0", 9000, "listening", "all_interfaces", "", 0),
      socket("udp", "192.168.1.5", 68, "LISTENING", "specific_interface", "dhclient", 3),
      socket("tcp", "0.0.0.0", 80, "TIME_WAIT", "all_interfaces", "\xe2\x82", 0),
  };
  // Other sockets carry a line separator, an embedded NUL (length 8), a lowercase state and a
  // truncated sequence. These fields go in after the list, since the helper leaves them at their
  // defaults.
  snap.sockets[7].device = "eth\xff";
  snap.sockets[5].remoteAddr = "10.0.0.9";
  snap.sockets[5].remotePort = 51234;
  snap.sockets[5].exePath = "/usr/sbin/sshd\xf8";
  return snap;
}

TEST(CaptureSummary, SaysWhatReadingTheCapturesJsonBackSays) {
  Snapshot empty;
  // A default Snapshot checks that an empty capture summarises alike on both paths.
  std::vector<std::pair<std::string, Snapshot>> captures = {{"awkward", awkwardCapture()}, {"empty", empty}};
  Snapshot many;
  // The moduli differ, so the fields combine differently: i = 0 gives udp, port 1000, CLOSE_WAIT,
  // loopback, p0; i = 7 gives tcp, port 1000, LISTENING, all_interfaces, p3.
  for (int i = 0; i < 40; ++i)
    many.sockets.push_back(socket(i % 3 ? "tcp" : "udp", "0.0.0.0", 1000 + i % 7, i % 2 ? "LISTENING" : "CLOSE_WAIT",
                                  i % 5 ? "all_interfaces" : "loopback", "p" + std::to_string(i % 4), i));
  captures.emplace_back("many", many);
  for (const auto& [name, snap] : captures) {
    auto direct = ostrel::server::encodeCaptureSummary(snap);
    ASSERT_TRUE(direct) << name << ": " << direct.error().message();
    EXPECT_EQ(*direct, summaryThroughJson(snap)) << name;
  }
}

// NaN and infinity are each put in the total and in one stage. The encoder must refuse both, and
// the direct summary must fail with this exact message.
TEST(CaptureSummary, ADurationThatIsNoNumberFailsAsTheEncoderDoes) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Snapshot total = awkwardCapture();
    total.metrics.durationMs = bad;
    Snapshot stage = awkwardCapture();
    stage.metrics.stageDurationMs["tables"] = bad;
    for (const Snapshot& snap : {total, stage}) {
      EXPECT_FALSE(ostrel::core::toJson(snap, false));
      auto direct = ostrel::server::encodeCaptureSummary(snap);
      ASSERT_FALSE(direct);
      EXPECT_EQ(direct.error().message(), "a duration is not a finite number");
    }
  }
}

}  // namespace
