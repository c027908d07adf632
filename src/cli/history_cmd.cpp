// "history": what the history store kept, read without an engine (the store opens
// read-only, so it works while an engine writes it), as a table or as JSON.

#include <algorithm>
#include <ostream>

#include "base/flags.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "cli/commands.h"
#include "history/filters.h"
#include "history/json.h"
#include "history/store.h"

namespace ostrel::cli {

namespace {

// The filter flags, by the names the engine's query takes.
constexpr const char* kFilterNames[] = {"port", "protocol", "process", "pid",   "address", "scope",
                                        "type", "since",    "until",   "limit", "cursor"};

std::string endpointText(const std::string& address, int64_t port) {
  if (port == 0) return "-";
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Columns padded to their widest cell; the last one is left as it is.
void printTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size());
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

void printEntries(std::ostream& out, const history::Page<history::Entry>& page) {
  std::vector<std::vector<std::string>> rows = {{"TIME", "SEVERITY", "TYPE", "WHAT"}};
  for (const auto& e : page.items) {
    std::string what = e.message;
    if (e.event) {
      const core::Socket& s = e.event->socket;
      what = s.protocol + " " + endpointText(s.localAddr, s.localPort) + " -> " +
             endpointText(s.remoteAddr, s.remotePort) + " " + s.state + " " + s.scope + " pid " +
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
      owners += std::to_string(o.pid) + " " + o.processName + (o.exePath.empty() ? "" : " (" + o.exePath + ")");
    }
    rows.push_back({s.protocol, endpointText(s.localAddress, s.localPort), endpointText(s.remoteAddress, s.remotePort),
                    s.state, s.scope, base::formatRfc3339(s.firstSeen), base::formatRfc3339(s.lastSeen),
                    s.open ? "yes" : "no", owners.empty() ? "-" : owners});
  }
  printTable(out, rows);
}

template <class Item, class WriteOne, class WritePage, class PrintTable>
int show(const history::Page<Item>& page, bool json, bool ndjson, Console console, WriteOne writeOne,
         WritePage writePage, PrintTable printTable) {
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
    if (page.nextCursor) console.out << "more: run again with -cursor " << *page.nextCursor << '\n';
  }
  return 0;
}

}  // namespace

int historyCmd(const std::vector<std::string>& args, Console console) {
  base::FlagSet flags("history");
  std::string* path = flags.stringFlag("history", "history.db", "history store path");
  bool* endpoints = flags.boolFlag("endpoints", false, "list endpoint sightings instead of records and events");
  bool* json = flags.boolFlag("json", false, "print one JSON object");
  bool* ndjson = flags.boolFlag("ndjson", false, "print one JSON line per entry");
  std::vector<std::string*> values;
  for (const char* name : kFilterNames) values.push_back(flags.stringFlag(name, "", "filter: " + std::string(name)));
  switch (flags.parse(args, console.err)) {
    case base::FlagSet::Outcome::help:
      return 0;
    case base::FlagSet::Outcome::error:
      return 2;
    case base::FlagSet::Outcome::ok:
      break;
  }
  history::Parameters params;
  for (size_t i = 0; i < std::size(kFilterNames); ++i) {
    if (flags.isSet(kFilterNames[i])) params.emplace_back(kFilterNames[i], *values[i]);
  }
  auto kind = *endpoints ? history::QueryKind::endpoints : history::QueryKind::entries;
  auto filters = history::parseFilters(params, kind, base::nowUtc());
  if (!filters) {
    // The engine's words name a parameter; here it is a flag.
    std::string message = filters.error().message();
    if (message.starts_with("invalid parameter \"")) message = "invalid flag -" + message.substr(19);
    size_t quote = message.find('"');
    if (quote != std::string::npos) message.erase(quote, 1);
    console.err << message << '\n';
    return 2;
  }
  auto store = history::Store::openForReading(*path);
  if (!store) {
    base::logLine(console.err, store.error().message());
    return 1;
  }
  if (*endpoints) {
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
