/*
 * Turns query text into typed history Filters. parseQuery splits a raw URL query on '&' and
 * percent-decodes each name and value. parseFilters then checks every name against what the
 * QueryKind allows, and rejects a repeated name, an unknown name or a bad value with one message
 * shape built by invalid. Times accept an RFC 3339 instant or a span counted back from the
 * caller's `now`. The check that needs two parameters, since not after until, runs only after the
 * loop.
 */
#include "history/filters.h"

#include <charconv>
#include <set>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/ip_address.h"
#include "base/percent.h"

namespace ostrel::history {

namespace {

base::Error invalid(std::string_view name, std::string_view why) {
  return base::Error("invalid parameter \"" + std::string(name) + "\": " + std::string(why));
}

// The whole text must parse, so "12x", " 12" and "" all fail; the range check is inclusive. For
// example, "0" with min 1 gives nullopt.
std::optional<int64_t> parseInteger(std::string_view text, int64_t min, int64_t max) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// A point in time, or a span back from now: "24h", "90m", and days as "7d" since a week
// back is what people ask for.
std::optional<base::Time> parseWhen(std::string_view text, base::Time now) {
  // An RFC 3339 time is tried first. Next, a 'd' suffix of 0 to 36500 days is read, so "7d" gives
  // now minus 168 hours; a bare "d" is too short and falls through. Anything else must be a
  // non-negative duration such as "90m".
  if (auto at = base::parseRfc3339(text)) return at;
  if (text.size() > 1 && text.back() == 'd') {
    auto days = parseInteger(text.substr(0, text.size() - 1), 0, 36500);
    if (!days) return std::nullopt;
    return now - std::chrono::hours(24 * *days);
  }
  auto span = base::parseDuration(text);
  if (!span || span->count() < 0) return std::nullopt;
  return now - *span;
}

bool isAddress(std::string_view text) { return base::parseIPv4(text) || base::parseIPv6(text); }

const std::set<std::string, std::less<>>& entryTypes() {
  // Built once on first use. The transparent comparator lets parseFilters look up values without
  // extra conversions.
  static const std::set<std::string, std::less<>> kTypes = {"socket",        "snapshot",      "baseline",
                                                            "compare",       "action",        "history",
                                                            "socket_opened", "socket_closed", "socket_state_changed"};
  return kTypes;
}

}  // namespace

// The cursor is the plain decimal id, which parseFilters reads back with parseInteger from 1
// upward.
std::string formatCursor(int64_t id) { return std::to_string(id); }

base::Result<Parameters> parseQuery(std::string_view rawQuery) {
  Parameters params;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped, and a pair without '=' gets an empty value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = base::percentDecode(pair.substr(0, eq), {.plusIsSpace = true});
    // When the name fails to decode, the error quotes its raw text; a bad value is reported under
    // the decoded name.
    if (!name) return base::fail(invalid(pair.substr(0, eq), "bad percent escape"));
    auto value = base::percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                                     {.plusIsSpace = true});
    if (!value) return base::fail(invalid(*name, "bad percent escape"));
    params.emplace_back(std::move(*name), std::move(*value));
  }
  return params;
}

base::Result<Filters> parseFilters(const Parameters& params, QueryKind kind, base::Time now) {
  Filters f;
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, value] : params) {
    // Duplicates are judged by decoded name, so "port=1&port=1" fails even though the values
    // agree.
    if (!seen.insert(name).second) return base::fail(invalid(name, "given more than once"));
    bool chartOnly = kind == QueryKind::listeners;
    if (name == "since" || name == "until") {
      auto when = parseWhen(value, now);
      if (!when) return base::fail(invalid(name, "must be an RFC 3339 time or a span such as 24h or 7d"));
      (name == "since" ? f.since : f.until) = *when;
    } else if (chartOnly) {
      return base::fail(invalid(name, "the listener chart takes only since and until"));
    } else if (name == "port") {
      f.port = parseInteger(value, 1, 65535);
      if (!f.port) return base::fail(invalid(name, "must be a number from 1 to 65535"));
    } else if (name == "pid") {
      f.pid = parseInteger(value, 0, INT64_MAX);
      if (!f.pid) return base::fail(invalid(name, "must be a process number, 0 or more"));
    } else if (name == "protocol") {
      // Lower-cased before checking, so "TCP" is accepted and stored as "tcp".
      std::string p = base::toLowerAscii(value);
      if (p != "tcp" && p != "udp") return base::fail(invalid(name, "must be tcp or udp"));
      f.protocol = p;
    } else if (name == "process") {
      // The process name is kept exactly as given, 1 to 256 bytes long.
      if (value.empty() || value.size() > 256) return base::fail(invalid(name, "must be a process name"));
      f.process = value;
    } else if (name == "address") {
      std::string a = base::toLowerAscii(value);
      // The address is lower-cased and loses one pair of brackets, so "[FE80::1]" is stored as
      // "fe80::1".
      if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
      if (!isAddress(a)) return base::fail(invalid(name, "must be an IPv4 or IPv6 address"));
      f.address = a;
    } else if (name == "scope") {
      // Unlike protocol, scope, listening and type must match in exact case.
      if (value != "all_interfaces" && value != "specific_interface" && value != "loopback" && value != "unknown") {
        return base::fail(invalid(name, "must be all_interfaces, specific_interface, loopback or unknown"));
      }
      f.scope = value;
    } else if (name == "listening") {
      if (value != "true" && value != "false") return base::fail(invalid(name, "must be true or false"));
      f.listening = value == "true";
    } else if (name == "type") {
      // Endpoint queries take a socket role, while entry queries take a record or event type.
      if (kind == QueryKind::endpoints) {
        if (value != "listener" && value != "connection") {
          return base::fail(invalid(name, "must be listener or connection"));
        }
      } else if (!entryTypes().contains(value)) {
        return base::fail(invalid(name,
                                  "must be a record type (socket, snapshot, baseline, compare, action, history) or an "
                                  "event type (socket_opened, socket_closed, socket_state_changed)"));
      }
      f.type = value;
    } else if (name == "limit") {
      auto limit = parseInteger(value, 1, kMaxLimit);
      if (!limit) return base::fail(invalid(name, "must be a number from 1 to 1000"));
      f.limit = *limit;
    } else if (name == "cursor") {
      f.cursor = parseInteger(value, 1, INT64_MAX);
      if (!f.cursor) return base::fail(invalid(name, "is not a cursor this engine gave"));
    } else {
      return base::fail(invalid(name, "is not a filter of this query"));
    }
  }
  // Applied only when both bounds are given; equal bounds are allowed.
  if (f.since && f.until && *f.since > *f.until) return base::fail(invalid("since", "is later than until"));
  return f;
}

}  // namespace ostrel::history
