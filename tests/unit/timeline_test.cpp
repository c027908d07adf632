// The timeline's own rules: it starts from what the store kept, hands every record it
// makes or rewrites to its sink, and counts a flood of one kind into one record.

#include <gtest/gtest.h>

#include "server/history.h"

namespace ostrel::server {
namespace {

TEST(Timeline, CountsRecordsOfOneKeyIntoOneAndHandsEveryChangeOn) {
  EventBuffer timeline(4);
  std::vector<history::Record> sunk;
  timeline.start({history::Record{7, base::nowUtc(), "baseline", "Info", "Baseline saved to b.json.", ""}}, 9,
                 [&](const history::Record& r) { sunk.push_back(r); });
  timeline.add("socket", "High", "socket_opened TCP/4444 (nc).");
  for (int i = 0; i < 50; ++i) {
    timeline.add("action", "Medium", "Refused POST /api/baseline from nobody (PID " + std::to_string(100 + i) + ").",
                 "{\"pid\":" + std::to_string(100 + i) + "}", "refused|nobody");
  }
  timeline.add("action", "Medium", "Refused POST /api/baseline from daemon (PID 5).", {}, "refused|daemon");
  for (int i = 0; i < 3; ++i) timeline.addRepeatable("compare", "Info", "Compared: 0 changes.");
  timeline.addRepeatable("compare", "Info", "Compared: 1 changes.");

  auto records = timeline.list();
  ASSERT_EQ(records.size(), 4u) << "the limit holds";
  EXPECT_EQ(records[0].message, "Compared: 1 changes.");
  EXPECT_EQ(records[1].message, "Compared: 0 changes. Seen 3 times this minute.");
  EXPECT_EQ(records[2].message, "Refused POST /api/baseline from daemon (PID 5).");
  EXPECT_EQ(records[3].message, "Refused POST /api/baseline from nobody (PID 149). Seen 50 times this minute.");
  EXPECT_EQ(records[3].data, "{\"pid\":149}");
  // Ids go on from the store's last one; a counted record keeps its id and its time.
  EXPECT_EQ(records[3].id, 11);
  EXPECT_EQ(records[0].id, 14);
  EXPECT_EQ(timeline.reserveIds(3), 15);
  EXPECT_EQ(timeline.reserveIds(1), 18);

  // Every change went to the sink: the counted record each time under its own id.
  ASSERT_EQ(sunk.size(), 1u + 50u + 1u + 4u);
  EXPECT_EQ(sunk[0].id, 10);
  EXPECT_EQ(sunk[50].id, 11);
  EXPECT_EQ(sunk[50].message, records[3].message);
  EXPECT_EQ(sunk[1].at, sunk[50].at);
}

}  // namespace
}  // namespace ostrel::server
