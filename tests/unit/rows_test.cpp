/*
 * Checks the collector's socket-row helpers. addressText renders 16-byte IPv4 and IPv6 addresses
 * with an optional scope, and tcpStateText names TCP states, including values it does not know.
 * classifyScope sorts an address text and a device name into a reach class, and
 * decodeIpHelperTable turns a raw table buffer into SocketRow values. The v6 helper builds the
 * address arrays for the IPv6 cases, and the decoding test reads its result back through
 * addressText.
 */
#include "collector/rows.h"

#include <gtest/gtest.h>

#include "collector/iphelper_tables.h"

namespace ostrel::collector {
namespace {

// Packs up to eight 16-bit groups into big-endian bytes, high byte first; e.g. 0xfe80 becomes
// 0xfe, 0x80. Groups not given stay zero, and callers pass at most eight groups, which is the
// array's capacity.
std::array<uint8_t, 16> v6(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> a{};
  size_t i = 0;
  for (uint16_t g : groups) {
    a[i++] = static_cast<uint8_t>(g >> 8);
    a[i++] = static_cast<uint8_t>(g);
  }
  return a;
}

TEST(Rows, IPv4Text) {
  // Scope 7 is passed to every IPv4 case, and no expected text carries a "%7" suffix, so IPv4
  // rendering ignores the scope.
  auto ipv4 = [](std::array<uint8_t, 16> a) { return addressText(Family::ipv4, a, 7); };
  EXPECT_EQ(ipv4({127, 0, 0, 1}), "127.0.0.1");
  // An empty brace list gives an all-zero array, which renders as four zero octets.
  EXPECT_EQ(ipv4({}), "0.0.0.0");
  EXPECT_EQ(ipv4({255, 255, 255, 255, 1, 2}), "255.255.255.255") << "only the first four bytes count";
  EXPECT_EQ(ipv4({9, 99, 200, 10}), "9.99.200.10");
}

TEST(Rows, IPv6Text) {
  // Each case pairs an address and scope id with its text. The cases cover compressing a zero run
  // to "::" at the start, middle or end, and leaving a single zero group written out
  // (2001:db8:0:1::1). They show that the first of two equal two-group runs is the one compressed
  // (2001:db8::1:0:0:1), that IPv4-mapped addresses print as dotted IPv4, and that hex is
  // lowercase. In these cases the %scope suffix appears only for the fe80 address with a non-zero
  // scope.
  struct {
    std::array<uint8_t, 16> addr;
    uint32_t scope;
    const char* want;
  } cases[] = {
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), 0, "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), 5, "::"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}), 0, "127.0.0.1"},
      {v6({0xfe80, 0, 0, 0, 0x1c2a, 0x3b4c, 0x5d6e, 0x7f80}), 12, "fe80::1c2a:3b4c:5d6e:7f80%12"},
      {v6({0xfe80, 0, 0, 0, 0x1c2a, 0x3b4c, 0x5d6e, 0x7f80}), 0, "fe80::1c2a:3b4c:5d6e:7f80"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 7, "2001:db8::1"},
      {v6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), 0, "2001:db8:0:1::1"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 0, "2001:db8::1:0:0:1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), 0, "2001:db8:0:1:1:1:1:1"},
      {v6({0x2001, 0xDB8, 0xABCD, 0x12, 0, 0, 0, 0}), 0, "2001:db8:abcd:12::"},
      {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), 0, "::102:304"},
      {v6({0xff02, 0, 0, 0, 0, 0, 0, 0xfb}), 3, "ff02::fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressText(Family::ipv6, c.addr, c.scope), c.want);
}

TEST(Rows, StatesAndScopes) {
  // Known states map to upper-case names. An unknown value, whether the enumerator unknown (0) or
  // an out-of-range 13, becomes UNKNOWN_ followed by its number.
  EXPECT_EQ(tcpStateText(TcpState::closed), "CLOSED");
  EXPECT_EQ(tcpStateText(TcpState::listening), "LISTENING");
  EXPECT_EQ(tcpStateText(TcpState::established), "ESTABLISHED");
  EXPECT_EQ(tcpStateText(TcpState::deleteTcb), "DELETE_TCB");
  EXPECT_EQ(tcpStateText(TcpState::unknown), "UNKNOWN_0");
  EXPECT_EQ(tcpStateText(TcpState{13}), "UNKNOWN_13");
  struct {
    const char* addr;
    const char* device;
    const char* scope;
  } scopes[] = {{"", "", "unknown"},
                {"*", "", "unknown"},
                {"0.0.0.0", "", "all_interfaces"},
                {"::", "", "all_interfaces"},
                {"127.0.0.1", "", "loopback"},
                {"::1", "", "loopback"},
                {"127.0.0.2", "", "loopback"},
                {"127.255.255.254", "", "loopback"},
                {"::ffff:127.0.0.2", "", "loopback"},
                {"::ffff:10.0.0.1", "", "specific_interface"},
                {"128.0.0.1", "", "specific_interface"},
                {"fe80::1%3", "", "specific_interface"},
                {"0.0.0.0", "lo", "loopback"},
                {"::", "lo", "loopback"},
                {"0.0.0.0", "eth0", "specific_interface"},
                {"::", "eth0", "specific_interface"},
                {"10.0.0.5", "eth0", "specific_interface"}};
  for (const auto& c : scopes) EXPECT_EQ(classifyScope(c.addr, c.device), c.scope) << c.addr << "%" << c.device;
}

// The leading little-endian count claims three rows, but the buffer holds one full 12-byte UDP row
// and 7 bytes of another. Decoding stops at the buffer's end rather than trusting the count.
TEST(Rows, DecodeReadsOnlyWhatTheBufferHolds) {
  std::vector<uint8_t> buf = {3, 0, 0, 0};  // claims three rows
  // Row layout as laid out here: four address bytes, the port 0x0035 in network order (53), two
  // zero bytes, then the pid as little-endian 0x2A, which is 42.
  uint8_t row[12] = {127, 0, 0, 1, 0x00, 0x35, 0, 0, 0x2A, 0, 0, 0};
  buf.insert(buf.end(), row, row + 12);
  buf.insert(buf.end(), row, row + 7);  // a partial second row
  std::vector<SocketRow> rows(5);       // what was there before is replaced
  decodeIpHelperTable(kUdp4Table, buf, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].protocol, Protocol::udp);
  EXPECT_EQ(rows[0].family, Family::ipv4);
  EXPECT_EQ(addressText(rows[0].family, rows[0].localAddr, 0), "127.0.0.1");
  EXPECT_EQ(rows[0].localPort, 53);
  EXPECT_EQ(rows[0].pid, 42u);
  // A two-byte buffer cannot hold the four-byte count, and a count of 0xffffffff has no row bytes
  // behind it. Both calls give an empty vector, clearing the UDP row decoded above.
  decodeIpHelperTable(kTcp4Table, std::vector<uint8_t>{1, 0}, rows);
  EXPECT_TRUE(rows.empty());
  decodeIpHelperTable(kTcp6Table, std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}, rows);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace ostrel::collector
