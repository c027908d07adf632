// The IP Helper table decoder and a whole capture over table buffers of any content,
// from a source that also answers its size queries and fill calls in every way the contract
// allows and some it does not (a table that grows between the calls, a fill that
// claims more bytes than the buffer holds). The capture either fails with an error
// or yields sockets whose JSON form reads back as JSON.
//
// Input: four control bytes (one per table: tcp4, udp4, tcp6, udp6), then four
// tables, each a 16-bit little-endian length and that many bytes, then the host name.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_decode.h"
#include "collector/collect.h"
#include "collector/iphelper_tables.h"
#include "collector/rows.h"
#include "core/json.h"

namespace {

using namespace ostrel::collector;

struct Table {
  uint8_t control = 0;
  std::vector<uint8_t> bytes;
};

class FuzzedTables : public IpHelperTableSource {
 public:
  Table tables[4];  // tcp4, udp4, tcp6, udp6
  std::optional<std::string> host;

  uint32_t extendedTcpTable(void* buffer, uint32_t* size, bool, uint32_t family, uint32_t) override {
    return answer(tables[family == kFamilyIPv4 ? 0 : 2], buffer, size);
  }
  uint32_t extendedUdpTable(void* buffer, uint32_t* size, bool, uint32_t family, uint32_t) override {
    return answer(tables[family == kFamilyIPv4 ? 1 : 3], buffer, size);
  }
  std::optional<std::string> hostName() override { return host; }

 private:
  // Control bits: 0-1 how the size query answers (as documented, success with the
  // size, a failure code, or a size two rows short so the table "grew"); 2 the fill
  // fails; 3 the fill claims the whole table's size even when it did not fit.
  static uint32_t answer(const Table& t, void* buffer, uint32_t* size) {
    auto full = static_cast<uint32_t>(t.bytes.size());
    if (!buffer) {
      switch (t.control & 3) {
        case 0:
          *size = full;
          return full == 0 ? kNoError : kErrorInsufficientBuffer;
        case 1:
          *size = full;
          return kNoError;
        case 2:
          return 87;  // ERROR_INVALID_PARAMETER
        default:
          *size = full > 8 ? full - 8 : 0;
          return kErrorInsufficientBuffer;
      }
    }
    if (t.control & 4) return 31;  // ERROR_GEN_FAILURE
    uint32_t room = *size;
    std::memcpy(buffer, t.bytes.data(), std::min(room, full));
    if (t.control & 8) {
      *size = full;
      return kNoError;
    }
    if (room < full) {
      *size = full;
      return kErrorInsufficientBuffer;
    }
    *size = full;
    return kNoError;
  }
};

// Processes named from the input's host-name bytes, so names and paths carry any bytes.
class FuzzedProcesses : public ProcessQueries {
 public:
  std::string tag;
  std::optional<Handle> openLimited(int64_t pid) override {
    if (pid % 5 == 1) return std::nullopt;
    return static_cast<Handle>(pid);
  }
  std::optional<std::string> imagePath(Handle h) override {
    if (h % 7 == 2) return std::nullopt;
    return "C:\\Program Files\\" + tag + "\\p" + std::to_string(h) + (h % 3 == 0 ? "" : ".exe");
  }
  void close(Handle) override {}
  bool probe(int64_t pid) override { return pid % 2 == 0; }
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  FuzzedTables tables;
  for (auto& t : tables.tables) {
    if (in.empty()) break;
    t.control = in[0];
    in = in.subspan(1);
  }
  for (auto& t : tables.tables) {
    if (in.size() < 2) break;
    size_t length = std::min<size_t>(in[0] | in[1] << 8, in.size() - 2);
    t.bytes.assign(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    in = in.subspan(2 + length);
  }
  std::string rest(in.begin(), in.end());
  if (!rest.empty() && rest[0] != '\x7f') tables.host = rest;

  // The decoder alone, on each table as it came: a count beyond the buffer yields
  // only the rows that fit.
  constexpr size_t kRowSizes[kTableKinds] = {kTcp4RowSize, kUdp4RowSize, kTcp6RowSize, kUdp6RowSize};
  std::vector<SocketRow> rows;
  for (int k = 0; k < kTableKinds; ++k) {
    const auto& bytes = tables.tables[k].bytes;
    decodeIpHelperTable(static_cast<TableKind>(k), bytes, rows);
    check(rows.size() * kRowSizes[k] + 4 <= std::max<size_t>(bytes.size(), 4), "rows beyond the buffer");
    for (const SocketRow& row : rows) {
      (void)addressText(row.family, row.localAddr, row.localScope);
      (void)tcpStateText(row.state);
    }
  }

  FuzzedProcesses processes;
  processes.tag = rest;
  ProcessMetadataCache cache;
  Sources sources{tables, processes, cache};
  auto snapshot = captureSnapshot(ostrel::base::Context(), sources);
  if (!snapshot) {
    check(!snapshot.error().message().empty(), "capture failed without a message");
    return 0;
  }
  for (const auto& s : snapshot->sockets) {
    check(s.localPort >= 0 && s.localPort <= 65535 && s.remotePort >= 0 && s.remotePort <= 65535,
          "port outside 0..65535");
    (void)s.fingerprint();
  }
  auto json = ostrel::core::toJson(*snapshot, false);
  check(json.has_value(), "snapshot without a JSON form");
  auto parsed = ostrel::base::parseJson(*json);
  if (!parsed) {
    std::fprintf(stderr, "snapshot JSON does not read back: %s\n", parsed.error().message().c_str());
    std::abort();
  }
  return 0;
}
