/*
 * Renders socket records as console text: an aligned table with a summary line, and one line per
 * watch event. Each cell is first built whole, with an optional colour code. The table then
 * measures every column in code points and, when a terminal width is set, narrows the columns that
 * have a least width. Each cell is then cut to its column by fitted, which drops the end, the
 * start or the middle of an address. paint adds SGR escapes only when colour is on, so plain
 * output holds no escape bytes.
 */
#include "cli/console_table.h"

#include <algorithm>
#include <tuple>

#include "base/time.h"
#include "exposure/views.h"

namespace ostrel::cli {

namespace {

// Select Graphic Rendition codes: what each kind of text is drawn in.
constexpr const char* kBold = "1";
constexpr const char* kDim = "2";
constexpr const char* kAlert = "1;31";
constexpr const char* kWarn = "33";
constexpr const char* kGood = "32";
constexpr const char* kRed = "31";

constexpr const char* kEllipsis = "\u2026";
constexpr const char* kArrow = "\u2192";

std::string paint(const std::string& text, const char* code, bool colour) {
  // Empty text stays empty even in colour, so a blank cell gets no escape pair.
  if (!colour || code == nullptr || text.empty()) return text;
  return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
}

// Columns on the screen: code points, not bytes (names and paths may be UTF-8).
size_t displayWidth(const std::string& text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "café" is 4 wide, not
  // 5.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte offset of code point n.
size_t offsetOf(const std::string& text, size_t n) {
  size_t i = 0;
  // Each step passes one lead byte and its continuation bytes; n past the end stops at
  // text.size().
  for (; i < text.size() && n > 0; --n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Which part an over-long cell loses: its end (names), its start (paths, whose file
// name is at the end), or the middle of an endpoint's address, which keeps the port.
enum class Cut { end, start, address };

// The result is at most width code points, one of them the ellipsis: "abcdefgh" at width 5 is
// "abcd…" cut at the end and "…efgh" cut at the start.
std::string fitted(const std::string& text, size_t width, Cut cut) {
  size_t have = displayWidth(text);
  if (have <= width) return text;
  if (width == 0) return "";
  if (cut == Cut::address) {
    // An IPv6 endpoint's port follows "]:", so the closing bracket stays with the port.
    size_t port = text.rfind(text.front() == '[' ? "]:" : ":");
    size_t tail = port == std::string::npos ? 0 : text.size() - port;  // ASCII: an address and its port
    if (tail > 0 && tail + 3 < width)
      return text.substr(0, offsetOf(text, width - 1 - tail)) + kEllipsis + text.substr(port);
    cut = Cut::start;
  }
  if (cut == Cut::end) return text.substr(0, offsetOf(text, width - 1)) + kEllipsis;
  return kEllipsis + text.substr(offsetOf(text, have - (width - 1)));
}

std::string remoteText(const core::Socket& s) {
  // No remote peer, or a wildcard address with port 0, shows as "*".
  if (s.remoteAddr.empty() || (s.remotePort == 0 && (s.remoteAddr == "0.0.0.0" || s.remoteAddr == "::"))) return "*";
  return endpointText(s.remoteAddr, s.remotePort);
}

std::string reachText(const std::string& scope) {
  if (scope == "all_interfaces") return "all interfaces";
  if (scope == "specific_interface") return "one interface";
  if (scope == "loopback") return "loopback";
  // Any scope text not listed here, the empty one included, reads "unknown".
  return "unknown";
}

// Only a listener on all interfaces counts; a connection with that scope does not.
bool exposedListener(const core::Socket& s) { return exposure::isListener(s.state) && s.scope == "all_interfaces"; }

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct Column {
  const char* title;
  Cut cut;
  size_t least;  // narrowest it is squeezed to; its natural width when it never is
};

struct Cell {
  std::string text;
  const char* colour = nullptr;
};

}  // namespace

std::string endpointText(const std::string& address, int64_t port) {
  // Any colon marks an IPv6 address, which is bracketed so that its port stays readable.
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string formatSummary(const std::vector<core::Socket>& sockets, size_t total) {
  size_t listeners = 0, exposed = 0, unattributed = 0;
  for (const auto& s : sockets) {
    listeners += exposure::isListener(s.state);
    exposed += exposedListener(s);
    // A pid of zero or below means no owning process was found.
    unattributed += s.pid <= 0;
  }
  std::string line = plural(sockets.size(), "endpoint", "endpoints");
  // The "(of N)" part appears only when a filter took out some sockets.
  if (total != sockets.size()) line += " (of " + std::to_string(total) + ")";
  line += ", " + plural(listeners, "listener", "listeners") + ", " + std::to_string(exposed) +
          " exposed on all interfaces, " + std::to_string(unattributed) + " unattributed";
  return line;
}

std::string formatSocketTable(std::vector<core::Socket> sockets, size_t total, const TableStyle& style) {
  // Stable, and keyed down to the pid, so that the same capture always prints its rows in the same
  // order.
  std::stable_sort(sockets.begin(), sockets.end(), [](const core::Socket& a, const core::Socket& b) {
    return std::tie(a.protocol, a.localPort, a.localAddr, a.remoteAddr, a.remotePort, a.pid) <
           std::tie(b.protocol, b.localPort, b.localAddr, b.remoteAddr, b.remotePort, b.pid);
  });
  // A least of 0 marks a column that never narrows. Only LOCAL, REMOTE, PROCESS and, in wide mode,
  // PATH give way.
  std::vector<Column> columns = {{"PROTO", Cut::end, 0},  {"LOCAL", Cut::address, 13}, {"REMOTE", Cut::address, 13},
                                 {"STATE", Cut::end, 0},  {"REACH", Cut::end, 0},      {"PID", Cut::end, 0},
                                 {"PROCESS", Cut::end, 8}};
  if (style.wide) {
    columns.push_back({"PATH", Cut::start, 12});
    columns.push_back({"DEVICE", Cut::end, 0});
  }
  std::vector<std::vector<Cell>> rows;
  rows.reserve(sockets.size());
  for (const auto& s : sockets) {
    const char* reachColour = nullptr;
    if (exposure::isListener(s.state)) {
      // Reach is coloured only for listeners: red for all interfaces, yellow for one interface.
      reachColour = s.scope == "all_interfaces" ? kAlert : s.scope == "specific_interface" ? kWarn : nullptr;
    }
    bool owned = s.pid > 0;
    std::vector<Cell> row = {
        {s.protocol},
        {endpointText(s.localAddr, s.localPort)},
        {remoteText(s)},
        {s.state},
        {reachText(s.scope), reachColour},
        {owned ? std::to_string(s.pid) : "-", owned ? nullptr : kDim},
        {s.processName.empty() ? "-" : s.processName, s.processName.empty() ? kDim : nullptr},
    };
    if (style.wide) {
      std::string path = s.exePath.empty() ? "-" : s.exePath + (s.exeDeleted ? " (deleted)" : "");
      row.push_back({path, s.exePath.empty() ? kDim : nullptr});
      row.push_back({s.device.empty() ? "-" : s.device, s.device.empty() ? kDim : nullptr});
    }
    rows.push_back(std::move(row));
  }

  std::vector<size_t> widths;
  for (const auto& c : columns) widths.push_back(displayWidth(c.title));
  for (const auto& row : rows) {
    // Rows and columns have the same count, so widths[i] is in range for every cell.
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i].text));
  }
  // On a terminal, the widest of the columns that can give way loses one character of
  // width at a time until the table fits (or none can give more).
  constexpr size_t kGap = 2;
  if (style.width > 0) {
    // The full line is every width plus two blanks between neighbours.
    size_t line = kGap * (widths.size() - 1);
    for (size_t w : widths) line += w;
    while (line > static_cast<size_t>(style.width)) {
      size_t widest = widths.size();
      for (size_t i = 0; i < widths.size(); ++i) {
        if (columns[i].least == 0 || widths[i] <= columns[i].least) continue;
        // The strict > keeps the first of equal columns. With LOCAL and REMOTE both 21 and three
        // columns too many, LOCAL goes to 20, then REMOTE to 20, then LOCAL to 19.
        if (widest == widths.size() || widths[i] > widths[widest]) widest = i;
      }
      // No column can give more, so the table stays wider than the terminal.
      if (widest == widths.size()) break;
      --widths[widest];
      --line;
    }
  }

  auto render = [&](const std::vector<Cell>& cells, const char* all) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      std::string text = fitted(cells[i].text, widths[i], columns[i].cut);
      // Padding is measured after fitting, so a cut cell and a whole one fill the same width.
      size_t pad = widths[i] - displayWidth(text);
      line += paint(text, all ? all : cells[i].colour, style.colour);
      // The last cell gets no padding, so no line ends in blanks.
      if (i + 1 < cells.size()) line += std::string(pad + kGap, ' ');
    }
    return line + "\n";
  };
  std::vector<Cell> header;
  for (const auto& c : columns) header.push_back({c.title});
  // The header's cells carry no colour of their own; all paints them bold.
  std::string out = render(header, kBold);
  for (const auto& row : rows) out += render(row, nullptr);
  size_t exposed = static_cast<size_t>(std::count_if(sockets.begin(), sockets.end(), exposedListener));
  // The summary is bold when at least one listener is exposed on all interfaces.
  out += paint(formatSummary(sockets, total), exposed > 0 ? kBold : nullptr, style.colour) + "\n";
  return out;
}

std::string formatWatchLine(const core::Event& event, const TableStyle& style) {
  const core::Socket& s = event.socket;
  bool opened = event.type == core::kEventSocketOpened;
  bool closed = event.type == core::kEventSocketClosed;
  bool alarm = opened && exposedListener(s);
  std::string stamp =
      base::formatLocalStamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(event.at));
  // A stamp of 11 characters or fewer is shown whole.
  std::string time = stamp.size() > 11 ? stamp.substr(11) : stamp;  // the time of day of "2026/08/14 11:17:09"
  const char* mark = opened ? "+" : closed ? "-" : "~";
  const char* markColour = opened ? kGood : closed ? kRed : kWarn;
  // A state change with a known old state shows both, as "ESTABLISHED (was SYN_SENT)"; otherwise
  // the socket's current state.
  std::string state = event.type == core::kEventSocketStateChanged && !event.oldState.empty()
                          ? event.newState + " (was " + event.oldState + ")"
                          : s.state;
  auto padded = [](std::string text, size_t width) {
    size_t have = displayWidth(text);
    return have >= width ? text : text + std::string(width - have, ' ');
  };
  // Local and remote take the width of the longest IPv4 endpoint, "255.255.255.255:65535".
  std::string line = std::string(alarm ? "!" : " ") + " " + time + " ";
  std::string rest = " " + padded(s.protocol, 3) + " " + padded(endpointText(s.localAddr, s.localPort), 21) + " " +
                     kArrow + " " + padded(remoteText(s), 21) + " " + padded(state, 11) + " " +
                     (s.pid > 0 ? std::to_string(s.pid) : "-") + " ";
  std::string owner = s.processName.empty() ? "-" : s.processName;
  // On a terminal the name gives way to the line's width, down to a few letters of it;
  // the rest of the line is never cut.
  constexpr size_t kLeastName = 8;
  // The 1 is the mark, which sits between line and rest.
  size_t used = displayWidth(line) + 1 + displayWidth(rest);
  if (style.width > 0) {
    // Room is clamped at 0 when the fixed part alone is already wider than the terminal.
    size_t room = used < static_cast<size_t>(style.width) ? static_cast<size_t>(style.width) - used : 0;
    // The name keeps at least 8 columns, even if the line then runs past the terminal.
    owner = fitted(owner, std::max(room, kLeastName), Cut::end);
  }
  if (!style.colour) return line + mark + rest + owner + "\n";
  // An alarm line is painted whole; any other line colours only its mark.
  if (alarm) return paint(line + mark + rest + owner, kAlert, true) + "\n";
  return line + paint(mark, markColour, true) + rest + owner + "\n";
}

}  // namespace ostrel::cli
