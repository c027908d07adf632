// The baseline file: its exact form, what counts as a valid one, and saving it over
// an earlier one on the real file system.

#include "exposure/baseline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "exposure/snapshot_reader.h"
#include "unit/baseline_fixture.h"
#include "unit/temp_dir.h"

namespace ostrel::exposure {
namespace {

using namespace std::chrono;
using testing::folderNames;
using testing::numberedSnapshot;
using testing::serverWithBaseline;
using testing::TempDir;

// This valid capture-time member has no surrounding braces, so the test rows can splice it into
// their JSON.
constexpr const char* kAt = R"("captured_at":"2026-08-14T09:17:09Z")";

// The expected text shows the encoding: two-space indents, a fixed field order and no final
// newline. The empty remote end, process name and executable are left out, and so are the empty
// gauges and collector. Zero pid-like numbers and the default metrics, with epoch times and an
// empty stage map, are still written.
TEST(BaselineFile, ExactIndentedFormWithoutTrailingNewline) {
  core::Snapshot s;
  // Adding 1500 ns gives the fraction ".0000015", so trailing zeros are dropped and nothing is
  // rounded.
  s.capturedAt = base::Time{sys_days{year{2026} / 8 / 14}} + hours{9} + nanoseconds{1500};
  s.platform = "windows";
  s.hostname = "h<1>";
  s.sockets = {core::Socket{"udp", "::", 500, "", 0, "LISTENING", 4, "", "", "all_interfaces"}};
  auto text = encodeBaseline(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "captured_at": "2026-08-14T09:00:00.0000015Z",
  "platform": "windows",
  "hostname": "h\u003c1\u003e",
  "sockets": [
    {
      "protocol": "udp",
      "local_addr": "::",
      "local_port": 500,
      "state": "LISTENING",
      "pid": 4,
      "scope": "all_interfaces"
    }
  ],
  "metrics": {
    "started_at": "1970-01-01T00:00:00Z",
    "finished_at": "1970-01-01T00:00:00Z",
    "duration_ms": 0,
    "stage_duration_ms": {},
    "socket_count": 0,
    "attributed_count": 0,
    "unattributed_count": 0
  }
})");
  s.sockets.clear();
  // An empty socket list is written as [] rather than omitted or null.
  EXPECT_NE(encodeBaseline(s)->find("\"sockets\": [],\n"), std::string::npos);
}

// Each field gets an awkward value: nine fraction digits, an IPv6 zone and remote end, a zero pid,
// decimal milliseconds and a zero gauge. Full equality after decoding shows that none is lost or
// rounded.
TEST(BaselineFile, RoundTripKeepsEveryField) {
  core::Snapshot s = numberedSnapshot(3);
  s.capturedAt += nanoseconds{123456789};
  s.sockets.push_back(
      core::Socket{"tcp", "fe80::1%3", 49800, "2001:db8::9", 443, "ESTABLISHED", 0, "", "", "specific_interface"});
  // The process name mixes quotes, a backslash, markup characters and non-ASCII UTF-8 bytes, all
  // of which must survive escaping and unescaping.
  s.sockets[0].processName = "na\xC3\xAFve \"quoted\" \\ & <x>";
  s.metrics.startedAt = s.capturedAt - milliseconds{12};
  s.metrics.finishedAt = s.capturedAt;
  s.metrics.durationMs = 12.001;
  s.metrics.stageDurationMs = {{"hostname_lookup", 0.25}, {"socket_collection", 1.047}};
  s.metrics.gauges = {{"windows_tcp4_rows", 4}, {"windows_udp6_rows", 0}};
  s.metrics.collector = "windows_iphelper";
  s.metrics.attributedCount = 3;
  s.metrics.unattributedCount = 1;
  auto text = encodeBaseline(s);
  ASSERT_TRUE(text);
  auto back = decodeBaseline(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

// A valid baseline needs captured_at to be present, not null and not the zero time, even when
// written with an offset, and sockets to be an array. Keys match without regard to case and
// unknown keys are ignored. Text that decodes but breaks these rules gives kInvalidBaseline; text
// that fails to decode keeps the decoder's message. The first-day-of-year-one time passes decoding
// and fails as zero, while the next day is out of range.
TEST(BaselineFile, WhatIsAValidBaseline) {
  struct Case {
    std::string json;
    const char* wantError;  // "" for a valid baseline
  } cases[] = {
      {std::string("{") + kAt + R"(,"sockets":[]})", ""},
      {R"({"CAPTURED_AT":"2026-08-14T09:17:09Z","Sockets":[],"unknown":{"a":null}})", ""},
      {R"({"captured_at":"2026-08-14T11:17:09+02:00","sockets":[]})", ""},
      {"{}", kInvalidBaseline},
      {"null", kInvalidBaseline},
      {std::string("{") + kAt + "}", kInvalidBaseline},
      {R"({"sockets":[]})", kInvalidBaseline},
      {R"({"captured_at":"0001-01-01T00:00:00Z","sockets":[]})", kInvalidBaseline},
      {R"({"captured_at":"0001-01-01T01:00:00+01:00","sockets":[]})", kInvalidBaseline},
      {R"({"captured_at":null,"sockets":[]})", kInvalidBaseline},
      {std::string("{") + kAt + R"(,"sockets":null})", kInvalidBaseline},
      // The later of two keys decides.
      {R"({"captured_at":"2026-08-14T09:17:09Z","captured_at":"0001-01-01T00:00:00Z","sockets":[]})", kInvalidBaseline},
      {R"({"captured_at":"0001-01-01T00:00:00Z","Captured_At":"2026-08-14T09:17:09Z","sockets":[]})", ""},
      // Files that do not decode fail with the decoder's own words.
      {"", "unexpected end of JSON input"},
      {std::string("{") + kAt + R"(,"sockets":[{"protocol":"tcp")", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into value of type Snapshot"},
      {R"({"captured_at":5,"sockets":[]})",
       "json: cannot unmarshal number into field Snapshot.captured_at of type "
       "time.Time"},
      {R"({"captured_at":"yesterday","sockets":[]})", "parsing time \"yesterday\": not an RFC 3339 time"},
      {R"({"captured_at":"2026-02-30T00:00:00Z","sockets":[]})",
       "parsing time \"2026-02-30T00:00:00Z\": not an RFC 3339 time"},
      {R"({"captured_at":"0001-01-02T00:00:00Z","sockets":[]})",
       "parsing time \"0001-01-02T00:00:00Z\": year out of range"},
      {R"({"captured_at":"9999-12-31T23:59:59Z","sockets":[]})",
       "parsing time \"9999-12-31T23:59:59Z\": year out of range"},
      {std::string("{") + kAt + R"(,"sockets":{}})",
       "json: cannot unmarshal object into field Snapshot.sockets of type []Socket"},
      {std::string("{") + kAt + R"(,"sockets":[7]})",
       "json: cannot unmarshal number into field Snapshot.sockets of type Socket"},
      {std::string("{") + kAt + R"(,"sockets":[{"local_port":"80"}]})",
       "json: cannot unmarshal string into field Socket.local_port of type int64"},
      {std::string("{") + kAt + R"(,"sockets":[{"pid":1.5}]})",
       "json: cannot unmarshal number 1.5 into field Socket.pid of type int64"},
      {std::string("{") + kAt + R"(,"sockets":[],"metrics":{"duration_ms":1e999}})",
       "json: cannot unmarshal number 1e999 into field SnapshotMetrics.duration_ms of type float64"},
      {std::string("{") + kAt + R"(,"sockets":[],"metrics":{"gauges":{"rows":"4"}}})",
       "json: cannot unmarshal string into field SnapshotMetrics.gauges.rows of type float64"},
      {std::string("{") + kAt + R"(,"sockets":[],"metrics":[]})",
       "json: cannot unmarshal array into field Snapshot.metrics of type SnapshotMetrics"},
  };
  for (const auto& c : cases) {
    auto got = decodeBaseline(c.json);
    // An empty wantError marks a valid row, so only its first character is checked.
    if (*c.wantError == '\0') {
      EXPECT_TRUE(got) << c.json << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().message(), c.wantError) << c.json;
    }
  }
}

// Lenient reading accepts keys in any case, skips unknown keys with nested values, and turns a
// null socket into a default Socket and a null gauge into 0. The underflowing 1e-400 becomes 0. A
// zero started_at is accepted, since only captured_at must be non-zero. The offset converts to
// UTC: 11:17:09.5+02:00 becomes 09:17:09.5.
TEST(BaselineFile, LenientReadingFillsTheRecord) {
  auto got = decodeBaseline(R"({"CAPTURED_AT":"2026-08-14T11:17:09.5+02:00","hostname":"h","Sockets":[)"
                            R"({"PROTOCOL":"tcp","Local_Port":80,"x":[1]},null],"metrics":{"Gauges":{"a":1,"b":null},)"
                            R"("duration_ms":1e-400,"started_at":"0001-01-01T00:00:00Z"}})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->capturedAt,
            base::Time{sys_days{year{2026} / 8 / 14}} + hours{9} + minutes{17} + seconds{9} + milliseconds{500});
  ASSERT_EQ(got->sockets.size(), 2u);
  EXPECT_EQ(got->sockets[0].protocol, "tcp");
  EXPECT_EQ(got->sockets[0].localPort, 80);
  EXPECT_EQ(got->sockets[1], core::Socket{});
  EXPECT_EQ(got->metrics.gauges, (std::map<std::string, double>{{"a", 1}, {"b", 0}}));
  EXPECT_EQ(got->metrics.durationMs, 0);
  EXPECT_EQ(got->metrics.startedAt, base::Time{});
}

// Each test gets its own temporary folder through this fixture member.
class BaselineStore : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(BaselineStore, FirstSaveMakesTheFolderAndReadsBack) {
  std::string path = dir_.path("a/b/c/ostrel-baseline.json");
  auto s = serverWithBaseline(path);
  auto missing = s->baseline().read();
  ASSERT_FALSE(missing);
  // Before any save, reading fails with an error starting "open <path>: ".
  EXPECT_EQ(missing.error().message().rfind("open " + path + ": ", 0), 0u) << missing.error().message();

  core::Snapshot first = numberedSnapshot(2);
  auto saved = s->baseline().write(first);
  ASSERT_TRUE(saved) << saved.error().message();
  // The first save creates the whole a/b/c chain and answers with the absolute path.
  EXPECT_EQ(*saved, absolutePath(path));
  EXPECT_EQ(folderNames(dir_.path("a/b/c")), std::vector<std::string>{"ostrel-baseline.json"});
  // The file holds exactly the encoded text, with nothing added.
  EXPECT_EQ(*base::readFile(path), *encodeBaseline(first));
  auto read = s->baseline().read();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, first);

  // A zero-socket save still replaces the earlier one and leaves just the one file.
  core::Snapshot second = numberedSnapshot(0);
  ASSERT_TRUE(s->baseline().write(second));
  EXPECT_EQ(*s->baseline().read(), second);
  EXPECT_EQ(folderNames(dir_.path("a/b/c")), std::vector<std::string>{"ostrel-baseline.json"});
}

TEST_F(BaselineStore, RelativePathsAreAnsweredAbsolute) {
  auto previous = std::filesystem::current_path();
  // The working directory is process-wide, so Restore puts it back in its destructor even when an
  // ASSERT returns early. The error_code overload keeps that destructor from throwing.
  std::filesystem::current_path(testing::utf8Path(dir_.path("")));
  struct Restore {
    std::filesystem::path p;
    ~Restore() {
      std::error_code ec;
      std::filesystem::current_path(p, ec);
    }
  } back{previous};
  auto here = std::filesystem::current_path();
  for (const char* relative : {"ostrel-baseline.json", "./sub/./other.json", "sub/dir/b.json"}) {
    auto s = serverWithBaseline(relative);
    auto saved = s->baseline().write(numberedSnapshot(1));
    ASSERT_TRUE(saved) << relative << ": " << saved.error().message();
    // lexically_normal drops the "." segments, so "./sub/./other.json" is expected as
    // here/sub/other.json.
    auto want = (here / testing::utf8Path(relative)).lexically_normal();
    EXPECT_EQ(testing::utf8Path(*saved), want) << relative;
    EXPECT_TRUE(testing::utf8Path(*saved).is_absolute()) << *saved;
    EXPECT_TRUE(std::filesystem::exists(want)) << relative;
  }
}

TEST_F(BaselineStore, NonAsciiNamesAreKeptAsUtf8) {
  // Joined as text: the temporary folder's own helper reads names in the system's
  // code page on Windows.
  std::string path = dir_.path("") + "B\xC3\xA4seline \xE2\x82\xAC/ostrel-baseline-\xC3\xBC.json";
  auto s = serverWithBaseline(path);
  auto saved = s->baseline().write(numberedSnapshot(1));
  ASSERT_TRUE(saved) << saved.error().message();
  // The folder name must come back as the same UTF-8 bytes it was given.
  EXPECT_EQ(folderNames(dir_.path("")), std::vector<std::string>{"B\xC3\xA4seline \xE2\x82\xAC"});
  EXPECT_TRUE(s->baseline().read());
}

TEST_F(BaselineStore, AFailedReplacementLeavesWhatWasThereAndNoTemporaryFile) {
  // The target name is taken by a folder with a file in it: no file can replace that.
  std::string path = dir_.path("ostrel-baseline.json");
  std::filesystem::create_directory(testing::utf8Path(path));
  dir_.write("ostrel-baseline.json/keep.txt", "kept");
  auto s = serverWithBaseline(path);
  auto saved = s->baseline().write(numberedSnapshot(1));
  ASSERT_FALSE(saved);
  // The failure is reported under the "replace baseline: " prefix.
  EXPECT_EQ(saved.error().message().rfind("replace baseline: ", 0), 0u) << saved.error().message();
  // The failed save leaves no temporary file, and the folder that blocked it is untouched, file
  // included.
  EXPECT_EQ(folderNames(dir_.path("")), std::vector<std::string>{"ostrel-baseline.json"});
  EXPECT_EQ(*base::readFile(dir_.path("ostrel-baseline.json/keep.txt")), "kept");
}

// A plain file stands where a folder must be made, so the folder chain cannot be created. The
// error names "blocker" and nothing new is left behind.
TEST_F(BaselineStore, AFolderThatCannotBeMadeFailsTheSave) {
  dir_.write("blocker", "a file, not a folder");
  auto s = serverWithBaseline(dir_.path("blocker/sub/ostrel-baseline.json"));
  auto saved = s->baseline().write(numberedSnapshot(1));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("blocker"), std::string::npos) << saved.error().message();
  EXPECT_EQ(folderNames(dir_.path("")), std::vector<std::string>{"blocker"});
}

TEST_F(BaselineStore, APathWithANulCharacterTouchesNothing) {
  // Cut at the NUL, the name would be another file's.
  auto s = serverWithBaseline(dir_.path("x") + std::string("\0y", 2) + "/ostrel-baseline.json");
  EXPECT_FALSE(s->baseline().write(numberedSnapshot(1)));
  // The folder stays empty: not even the "x" part of the name was created.
  EXPECT_TRUE(folderNames(dir_.path("")).empty());
}

TEST_F(BaselineStore, AnInvalidFileIsNoBaseline) {
  // This file is valid JSON but carries the zero capture time, so reading it fails as no baseline.
  std::string path = dir_.write("ostrel-baseline.json", R"({"captured_at":"0001-01-01T00:00:00Z","sockets":[]})");
  auto s = serverWithBaseline(path);
  auto read = s->baseline().read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), kInvalidBaseline);
}

// Three writers save 8 times each with sizes 1 + (w*8+i)%40, which gives 1 to 24. Three readers
// keep reading until the writers finish, and any failed save or any mixed or partial read counts
// as a failure.
TEST_F(BaselineStore, ConcurrentSavesAndReadsNeverSeeAPartialFile) {
  auto s = serverWithBaseline(dir_.path("ostrel-baseline.json"));
  ASSERT_TRUE(s->baseline().write(numberedSnapshot(1)));
  std::atomic<int> failures{0}, reads{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 8; ++i) {
        if (!s->baseline().write(numberedSnapshot(1 + (w * 8 + i) % 40))) ++failures;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        auto read = s->baseline().read();
        // Whole, and one save's own: its host name names its socket count.
        if (!read || read->hostname != "host-" + std::to_string(read->sockets.size())) ++failures;
        ++reads;
      }
    });
  }
  // The writers are joined before stop is set, so the readers run for the whole time the writes
  // take.
  for (int w = 0; w < 3; ++w) threads[w].join();
  stop = true;
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
  // No temporary file is left once all the saves are done.
  EXPECT_EQ(folderNames(dir_.path("")), std::vector<std::string>{"ostrel-baseline.json"});
}

}  // namespace
}  // namespace ostrel::exposure
