/*
 * Decodes a snapshot's JSON text into core::Snapshot. readSnapshot parses the text, then hands the
 * top object to base::decodeJsonObject with one JsonFields entry per key: plain text and integer
 * fields, hooks for times and floats, and hand-written hooks for the sockets array and the metrics
 * object. Besides the snapshot, it records whether captured_at appeared, whether it held the zero
 * point, and whether sockets appeared, so a caller such as decodeBaseline can refuse incomplete
 * files. readSnapshot itself accepts them. Type errors are built by base::jsonTypeError from the
 * type name, the key and the expected type.
 */
#include "exposure/snapshot_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json_decode.h"
#include "base/quote.h"
#include "base/time.h"

namespace ostrel::exposure {

namespace {

using base::JsonFields;
using base::JsonValue;
using Kind = JsonValue::Kind;

// Our points in time count nanoseconds in 64 bits, which covers 1677-09-21 to
// 2262-04-11; these years fit whatever offset the text carries.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

struct TimeValue {
  base::Time at{};
  bool zero = false;
};

// The year is read from the first four characters alone. Text shorter than that, or not starting
// with four digits, leaves year at -1 and ends in "not an RFC 3339 time". Years outside the range
// are parsed once more with 2000 in their place, only to tell an out-of-range year from bad text:
// "2300-01-01T00:00:00Z" fails as out of range, "23x0-01-01T00:00:00Z" as not RFC 3339.
base::Result<TimeValue> decodeTime(const JsonValue& v, std::string_view typeName, std::string_view key) {
  if (v.kind != Kind::string) return base::fail(base::jsonTypeError(v, typeName, key, "time.Time"));
  const std::string& text = v.text;
  int year = -1;
  if (text.size() >= 4) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + 4, year);
    if (ec != std::errc() || end != text.data() + 4) year = -1;
  }
  if (year >= kFirstYear && year <= kLastYear) {
    if (auto at = base::parseRfc3339(text)) return TimeValue{*at, false};
  } else if (year == 1) {
    // The zero point is what a record that was never filled in carries; it is read so
    // that the caller can refuse it by name. 2001 is, like year 1, no leap year.
    std::string standIn = "2001" + text.substr(4);
    if (auto at = base::parseRfc3339(standIn)) {
      using namespace std::chrono;
      // Compared as an instant, so "0001-01-01T01:00:00+01:00" also counts as the zero point. Any
      // other year-1 time is out of range.
      if (*at == base::Time(sys_days(2001y / January / 1))) return TimeValue{base::Time{}, true};
      return base::fail("parsing time " + base::quote(text) + ": year out of range");
    }
  } else if (year >= 0 && base::parseRfc3339("2000" + text.substr(4))) {
    return base::fail("parsing time " + base::quote(text) + ": year out of range");
  }
  return base::fail("parsing time " + base::quote(text) + ": not an RFC 3339 time");
}

// The hook leaves target, set and zero untouched when decoding fails. The pointers are captured by
// value, so they must stay valid until decodeJsonObject has run the hook.
JsonFields::Hook timeField(base::Time* target, std::string_view typeName, std::string key, bool* set = nullptr,
                           bool* zero = nullptr) {
  return [=](const JsonValue& v) -> base::Status {
    auto t = decodeTime(v, typeName, key);
    if (!t) return base::fail(t.error());
    *target = t->at;
    if (set) *set = true;
    if (zero) *zero = t->zero;
    return {};
  };
}

// from_chars must consume the whole literal, and only an out-of-range result falls back to strtod.
// So "1e-400" decodes as (nearly) zero, while "1e400" becomes infinity and is refused.
base::Result<double> decodeFloat(const JsonValue& v, std::string_view typeName, std::string_view key) {
  if (v.kind != Kind::number) return base::fail(base::jsonTypeError(v, typeName, key, "float64"));
  const std::string& literal = v.text;
  double d = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too small a number reads as (nearly) zero, too large a one has no double; the
    // program never sets a locale, so strtod reads the JSON decimal point.
    d = std::strtod(literal.c_str(), nullptr);
    if (std::isinf(d)) return base::fail(base::jsonTypeError(v, typeName, key, "float64", true));
  } else if (ec != std::errc() || end != literal.data() + literal.size()) {
    return base::fail(base::jsonTypeError(v, typeName, key, "float64", true));
  }
  return d;
}

JsonFields::Hook floatField(double* target, std::string_view typeName, std::string key) {
  return [=](const JsonValue& v) -> base::Status {
    auto d = decodeFloat(v, typeName, key);
    if (!d) return base::fail(d.error());
    *target = *d;
    return {};
  };
}

// An object of numbers merged into the map; a later duplicate key wins and null
// stores 0, as when a zero value is decoded into a map entry.
JsonFields::Hook floatMapField(std::map<std::string, double>* target, std::string_view typeName, std::string key) {
  return [=](const JsonValue& v) -> base::Status {
    if (v.kind != Kind::object) {
      return base::fail(base::jsonTypeError(v, typeName, key, "map[string]float64"));
    }
    // Entries are merged into whatever the map already holds. An error names the member as
    // key.member, for example "gauges.cpu".
    for (const auto& member : v.members) {
      double d = 0;
      if (member.value.kind != Kind::null) {
        auto parsed = decodeFloat(member.value, typeName, key + "." + member.key);
        if (!parsed) return base::fail(parsed.error());
        d = *parsed;
      }
      (*target)[member.key] = d;
    }
    return {};
  };
}

base::Status decodeSocket(const JsonValue& v, core::Socket& s) {
  JsonFields fields;
  fields.text("protocol", &s.protocol)
      .text("local_addr", &s.localAddr)
      .integer("local_port", &s.localPort)
      .text("remote_addr", &s.remoteAddr)
      .integer("remote_port", &s.remotePort)
      .text("state", &s.state)
      .integer("pid", &s.pid)
      .text("process_name", &s.processName)
      .text("exe_path", &s.exePath)
      .text("scope", &s.scope)
      .text("device", &s.device)
      .boolean("exe_deleted", &s.exeDeleted);
  return base::decodeJsonObject(v, fields, {"Socket"});
}

base::Status decodeMetrics(const JsonValue& v, core::SnapshotMetrics& m) {
  constexpr std::string_view kType = "SnapshotMetrics";
  JsonFields fields;
  fields.raw("started_at", timeField(&m.startedAt, kType, "started_at"))
      .raw("finished_at", timeField(&m.finishedAt, kType, "finished_at"))
      .raw("duration_ms", floatField(&m.durationMs, kType, "duration_ms"))
      .raw("stage_duration_ms", floatMapField(&m.stageDurationMs, kType, "stage_duration_ms"))
      .raw("gauges", floatMapField(&m.gauges, kType, "gauges"))
      .text("collector", &m.collector)
      .integer("socket_count", &m.socketCount)
      .integer("attributed_count", &m.attributedCount)
      .integer("unattributed_count", &m.unattributedCount);
  return base::decodeJsonObject(v, fields, {kType});
}

}  // namespace

base::Result<DecodedSnapshot> readSnapshot(std::string_view text) {
  auto parsed = base::parseJson(text);
  if (!parsed) return base::fail(parsed.error());

  DecodedSnapshot out;
  core::Snapshot& s = out.snapshot;
  constexpr std::string_view kType = "Snapshot";
  JsonFields fields;
  fields.raw("captured_at", timeField(&s.capturedAt, kType, "captured_at", &out.capturedAtSet, &out.capturedAtZero))
      .text("platform", &s.platform)
      .text("hostname", &s.hostname)
      .raw("sockets",
           [&](const JsonValue& v) -> base::Status {
             if (v.kind != Kind::array) return base::fail(base::jsonTypeError(v, kType, "sockets", "[]Socket"));
             // A later "sockets" key replaces the list rather than adding to it.
             std::vector<core::Socket> sockets;
             sockets.reserve(v.items.size());
             for (const JsonValue& item : v.items) {
               core::Socket& sock = sockets.emplace_back();
               // A null item passes this check and is handed to decodeSocket, with the default
               // socket already added in its place.
               if (item.kind != Kind::object && item.kind != Kind::null) {
                 return base::fail(base::jsonTypeError(item, kType, "sockets", "Socket"));
               }
               if (auto st = decodeSocket(item, sock); !st) return st;
             }
             // The list is assigned only after every item has decoded, and socketsSet records that
             // the key was present with an array.
             s.sockets = std::move(sockets);
             out.socketsSet = true;
             return {};
           })
      .raw("metrics", [&](const JsonValue& v) -> base::Status {
        // A null metrics value is refused here, unlike a null socket item.
        if (v.kind != Kind::object) return base::fail(base::jsonTypeError(v, kType, "metrics", "SnapshotMetrics"));
        return decodeMetrics(v, s.metrics);
      });
  if (auto st = base::decodeJsonObject(*parsed, fields, {kType}); !st) return base::fail(st.error());
  return out;
}

}  // namespace ostrel::exposure
