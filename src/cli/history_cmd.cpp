// "history": what the history store kept, read without an engine (the store opens
// read-only, so it works while an engine writes it), as a table or as JSON.

#include <algorithm>
#include <ostream>

#include "base/flags.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "cli/commands.h"
#include "cli/console_table.h"
#include "history/filters.h"
#include "history/json.h"
#include "history/store.h"

namespace ostrel::cli {

namespace {

// The filter flags: the engine's query parameter each one sets, what it does and an
// example. -proto, -proc and -listening are the names the socket commands share;
// -protocol and -process, the engine's own, stay for the scripts that use them.
struct FilterFlag {
  // The flag's name without its leading dash.
  const char* flag;
  // The query parameter it fills; two flags may share one, as proto and protocol do.
  const char* parameter;
  const char* help;
  const char* example;
};
// The values vector built in historyCmd lines up with this array by index, so the order of entries
// matters only there.
constexpr FilterFlag kFilterFlags[] = {
    {"port", "port", "only entries with local or remote port `N`", "-port 22"},
    {"proto", "protocol", "only entries of this protocol", "-proto tcp"},
    {"protocol", "protocol", "the same as -proto", "-protocol udp"},
    {"proc", "process", "only entries of processes called `NAME`, in any letter case", "-proc sshd"},
    {"process", "process", "the same as -proc", "-process nginx"},
    {"pid", "pid", "only entries of the process with number `N`", "-pid 812"},
    {"address", "address", "only entries with this local or remote `address`", "-address 192.168.1.20"},
    {"scope", "scope", "only entries of sockets bound this widely", "-scope all_interfaces"},
    {"type", "type", "only this `type`: a record or event type, or with -endpoints listener or connection",
     "-type socket_opened"},
    {"since", "since", "only entries from this `time` on: RFC 3339, or a span back from now (24h, 7d)", "-since 24h"},
    {"until", "until", "only entries up to this `time`, in the same forms as -since", "-until 2026-12-17T09:00:00Z"},
    {"limit", "limit", "at most `N` entries (1 to 1000; default 100)", "-limit 500"},
    {"cursor", "cursor", "the entries before this `cursor`, as the last page said", "-cursor 1200"},
};

// Port 0 marks a side with no endpoint, printed as "-".
std::string endpointOrNone(const std::string& address, int64_t port) {
  return port == 0 ? "-" : endpointText(address, port);
}

// Columns padded to their widest cell; the last one is left as it is.
void printTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; widths grows to the longest.
    if (widths.size() < row.size()) widths.resize(row.size());
    // Width is counted in bytes, so a UTF-8 process name can leave its column slightly out of
    // line.
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Two blanks separate columns; the last cell is not padded.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

void printEntries(std::ostream& out, const history::Page<history::Entry>& page) {
  std::vector<std::vector<std::string>> rows = {{"TIME", "SEVERITY", "TYPE", "WHAT"}};
  for (const auto& e : page.items) {
    std::string what = e.message;
    // An entry that carries an event is described by its socket rather than its message.
    if (e.event) {
      const core::Socket& s = e.event->socket;
      what = s.protocol + " " + endpointOrNone(s.localAddr, s.localPort) + " -> " +
             endpointOrNone(s.remoteAddr, s.remotePort) + " " + s.state + " " + s.scope + " pid " +
             std::to_string(s.pid) + (s.processName.empty() ? "" : " " + s.processName) +
             (s.exePath.empty() ? "" : " (" + s.exePath + ")");
    }
    rows.push_back({base::formatRfc3339(e.at), e.severity, e.type, what});
  }
  printTable(out, rows);
}

void printSightings(std::ostream& out, const history::Page<history::Sighting>& page) {
  std::vector<std::vector<std::string>> rows = {
      {"PROTO", "LOCAL", "REMOTE", "STATE", "SCOPE", "FIRST SEEN", "LAST SEEN", "OPEN", "OWNERS"}};
  for (const auto& s : page.items) {
    std::string owners;
    for (const auto& o : s.owners) {
      if (!owners.empty()) owners += ", ";
      // Each owner reads "pid name (path)", and several are joined by commas.
      owners += std::to_string(o.pid) + " " + o.processName + (o.exePath.empty() ? "" : " (" + o.exePath + ")");
    }
    rows.push_back({s.protocol, endpointOrNone(s.localAddress, s.localPort),
                    endpointOrNone(s.remoteAddress, s.remotePort), s.state, s.scope, base::formatRfc3339(s.firstSeen),
                    base::formatRfc3339(s.lastSeen), s.open ? "yes" : "no", owners.empty() ? "-" : owners});
  }
  printTable(out, rows);
}

// One routine serves both kinds of page. The three callables say how to write one item, how to
// write a whole page and how to print a table.
template <class Item, class WriteOne, class WritePage, class PrintTable>
int show(const history::Page<Item>& page, bool json, bool ndjson, Console console, WriteOne writeOne,
         WritePage writePage, PrintTable printTable) {
  // -ndjson wins when both -ndjson and -json are given.
  if (ndjson) {
    for (const auto& item : page.items) {
      base::JsonWriter w;
      writeOne(w, item);
      console.out << w.take() << '\n';
    }
  } else if (json) {
    base::JsonWriter w;
    writePage(w, page);
    console.out << w.take() << '\n';
  } else {
    printTable(console.out, page);
    // A next cursor means the page was cut at its limit; it is printed so that the user can fetch
    // the rest.
    if (page.nextCursor) console.out << "more: run again with -cursor " << *page.nextCursor << '\n';
  }
  return 0;
}

}  // namespace

int historyCmd(const std::vector<std::string>& args, Console console) {
  base::FlagSet flags("history");
  std::string* path = flags.stringFlag("history", "history.db", "history store path");
  flags.example("history", "ostrel-service history -history /var/lib/ostrel/history.db");
  bool* endpoints = flags.boolFlag("endpoints", false, "list endpoint sightings instead of records and events");
  flags.example("endpoints", "ostrel-service history -endpoints -listening");
  bool* json = flags.boolFlag("json", false, "print one JSON object");
  flags.example("json", "ostrel-service history -json");
  bool* ndjson = flags.boolFlag("ndjson", false, "print one JSON line per entry");
  flags.example("ndjson", "ostrel-service history -ndjson -since 1h");
  bool* listening = flags.boolFlag("listening", false, "only listeners' events, or with -endpoints only listeners");
  flags.example("listening", "ostrel-service history -listening");
  // Each filter flag collects every value given, with values[i] belonging to kFilterFlags[i].
  std::vector<std::vector<std::string>*> values;
  for (const auto& f : kFilterFlags) {
    values.push_back(flags.listFlag(f.flag, f.help));
    flags.example(f.flag, std::string("ostrel-service history ") + f.example);
  }
  // Both names of the protocol flag accept the same choices.
  for (const char* name : {"proto", "protocol"})
    flags.choices(name, {std::begin(kProtocolChoices), std::end(kProtocolChoices)});
  flags.choices("scope", {std::begin(kScopeChoices), std::end(kScopeChoices)});
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return 0;
    case base::FlagSet::Outcome::error:
      return 2;
    case base::FlagSet::Outcome::ok:
      break;
  }
  history::Parameters params;
  // -listening is a plain switch, so it adds the parameter only when set.
  if (*listening) params.emplace_back("listening", "true");
  for (size_t i = 0; i < std::size(kFilterFlags); ++i) {
    // A filter given twice, or by both its names, is refused by the query as given more than once.
    for (const auto& value : *values[i]) params.emplace_back(kFilterFlags[i].parameter, value);
  }
  auto kind = *endpoints ? history::QueryKind::endpoints : history::QueryKind::entries;
  // The current time is what relative spans such as "24h" count back from.
  auto filters = history::parseFilters(params, kind, base::nowUtc());
  if (!filters) {
    // The engine's words name a parameter; here it is a flag.
    std::string message = filters.error().message();
    // The prefix is 19 characters long, so 'invalid parameter "port"...' becomes 'invalid flag
    // -port"...', and the next step removes that leftover quote.
    if (message.starts_with("invalid parameter \"")) message = "invalid flag -" + message.substr(19);
    size_t quote = message.find('"');
    // Only the first quote is erased, whichever message it is in.
    if (quote != std::string::npos) message.erase(quote, 1);
    flags.reportError(console.err, message);
    return 2;
  }
  // Opening or reading the store fails with 1, unlike a bad flag or filter, which returns 2.
  auto store = history::Store::openForReading(*path);
  if (!store) {
    base::logLine(console.err, store.error().message());
    return 1;
  }
  if (*endpoints) {
    // -endpoints reads sightings, one per endpoint with its owners; otherwise the records and
    // events.
    auto page = (*store)->sightings(*filters);
    if (!page) {
      base::logLine(console.err, page.error().message());
      return 1;
    }
    return show(*page, *json, *ndjson, console, history::writeSighting, history::writeSightings, printSightings);
  }
  auto page = (*store)->entries(*filters);
  if (!page) {
    base::logLine(console.err, page.error().message());
    return 1;
  }
  return show(*page, *json, *ndjson, console, history::writeEntry, history::writeEntries, printEntries);
}

}  // namespace ostrel::cli
