/*
 * Builds the event log's one-line JSON documents. Socket events and timeline records each become
 * an object with shared @timestamp, ecs and host fields, ECS event fields, and the program's own
 * details under "ostrel". For socket lines, the remote end and the set of listening ports decide
 * whether the socket is a connection and which end opened it. For timeline lines, a caller found
 * in the record's JSON data is lifted into process and user.
 */
#include "server/event_log_lines.h"

#include <boost/json.hpp>

#include "base/ip_address.h"
#include "base/json_writer.h"
#include "exposure/compare.h"
#include "exposure/views.h"
#include "server/server.h"

namespace ostrel::server {

namespace {

constexpr const char* kEcsVersion = "8.11.0";

void writeEndpoint(base::JsonWriter& w, std::string_view name, const std::string& ip, int64_t port) {
  w.key(name).beginObject();
  w.member("ip", ip);
  w.member("port", port);
  w.endObject();
}

void writeCommon(base::JsonWriter& w, base::Time at, std::string_view hostName) {
  w.member("@timestamp", at);
  w.key("ecs").beginObject().member("version", kEcsVersion).endObject();
  w.key("host").beginObject().member("name", hostName).endObject();
}

// Maps opened to start and closed to end as ECS event.type values; any other type, such as a state
// change, becomes change.
const char* eventType(std::string_view type) {
  if (type == core::kEventSocketOpened) return "start";
  if (type == core::kEventSocketClosed) return "end";
  return "change";
}

}  // namespace

std::set<int64_t> listeningTcpPorts(const core::Snapshot& snapshot) {
  std::set<int64_t> ports;
  for (const auto& s : snapshot.sockets) {
    // Only TCP listeners are gathered, so a UDP socket is never treated as accepted.
    if (s.protocol == "tcp" && exposure::isListener(s.state)) ports.insert(s.localPort);
  }
  return ports;
}

std::string eventLogLine(const core::Event& e, std::string_view hostName, const std::set<int64_t>& listening) {
  const core::Socket& s = e.socket;
  // Only a newly opened socket on all interfaces is High; closes, state changes and narrower
  // scopes are Info.
  const bool exposed = e.type == core::kEventSocketOpened && s.scope == "all_interfaces";
  const char* severity = exposed ? "High" : "Info";
  base::JsonWriter w;
  w.beginObject();
  writeCommon(w, e.at, hostName);
  w.key("event").beginObject();
  w.member("action", e.type);
  w.key("category").beginArray().value("network").endArray();
  w.member("dataset", "ostrel.socket");
  w.member("kind", "event");
  w.member("module", "ostrel");
  w.member("severity", exposure::severityRank(severity));
  w.key("type").beginArray().value(eventType(e.type)).endArray();
  w.endObject();
  w.member("message", socketEventMessage(e));

  // A connection needs a remote address, a non-zero remote port and a state that is not listening.
  // Anything else is described by its local end alone, under "server".
  const bool connection = !s.remoteAddr.empty() && s.remotePort != 0 && !exposure::isListener(s.state);
  // For example, a TCP socket on local port 22 while 22 is in the listening set was accepted here.
  // One on local port 51514, which is not in the set, was opened from here.
  const bool accepted = connection && s.protocol == "tcp" && listening.contains(s.localPort);
  w.key("network").beginObject();
  if (connection) {
    // Seen from this host: a peer on loopback is this host too.
    const char* direction = base::isLoopbackAddress(s.remoteAddr) ? "internal" : accepted ? "inbound" : "outbound";
    w.member("direction", direction);
  }
  w.member("transport", s.protocol);
  // The family is read from the local address: any colon means IPv6.
  w.member("type", s.localAddr.find(':') != std::string::npos ? "ipv6" : "ipv4");
  w.endObject();
  if (connection) {
    // source is the end that opened the connection, destination the one it reached.
    if (accepted) {
      writeEndpoint(w, "source", s.remoteAddr, s.remotePort);
      writeEndpoint(w, "destination", s.localAddr, s.localPort);
    } else {
      writeEndpoint(w, "source", s.localAddr, s.localPort);
      writeEndpoint(w, "destination", s.remoteAddr, s.remotePort);
    }
  } else {
    writeEndpoint(w, "server", s.localAddr, s.localPort);
  }
  w.key("process").beginObject();
  if (!s.exePath.empty()) w.member("executable", s.exePath);
  if (!s.processName.empty()) w.member("name", s.processName);
  w.member("pid", s.pid);
  w.endObject();

  w.key("ostrel").beginObject();
  if (e.betweenCaptures) w.member("between_captures", true);
  if (!s.device.empty()) w.member("device", s.device);
  // The event's own fingerprint is preferred; the socket's fingerprint is computed only when the
  // event carries none.
  w.member("fingerprint", e.fingerprint.empty() ? s.fingerprint() : e.fingerprint);
  if (!e.newState.empty()) w.member("new_state", e.newState);
  if (!e.oldState.empty()) w.member("old_state", e.oldState);
  w.member("scope", s.scope);
  w.member("severity", severity);
  w.member("state", s.state);
  w.endObject();
  w.endObject();
  std::string line = w.take();
  line += '\n';
  return line;
}

std::string eventLogLine(const TimelineRecord& r, std::string_view hostName) {
  base::JsonWriter w;
  w.beginObject();
  writeCommon(w, r.atUtc, hostName);
  w.key("event").beginObject();
  w.member("action", r.type);
  w.member("dataset", "ostrel.timeline");
  w.member("kind", "event");
  w.member("module", "ostrel");
  w.member("severity", exposure::severityRank(r.severity));
  w.endObject();
  w.member("message", r.message);
  // The records of guarded requests carry who asked: {"account", "pid", "processName"}.
  boost::system::error_code ec;
  // Empty data yields a null value without parsing. A parse error sets ec and data is reset to
  // null, so no process or user fields are written.
  boost::json::value data = r.data.empty() ? boost::json::value() : boost::json::parse(r.data, ec);
  if (ec) data = nullptr;
  if (const auto* caller = data.if_object()) {
    const auto* account = caller->if_contains("account");
    const auto* pid = caller->if_contains("pid");
    const auto* name = caller->if_contains("processName");
    // process is written only when pid is an integer; a name without a pid is dropped.
    if (pid != nullptr && pid->is_int64()) {
      w.key("process").beginObject();
      if (name != nullptr && name->is_string() && !name->as_string().empty()) {
        w.member("name", std::string_view(name->as_string()));
      }
      w.member("pid", pid->as_int64());
      w.endObject();
    }
    if (account != nullptr && account->is_string() && !account->as_string().empty()) {
      w.key("user").beginObject().member("name", std::string_view(account->as_string())).endObject();
    }
  }
  w.key("ostrel").beginObject();
  // The raw data is copied verbatim only when it parsed, which keeps the line valid JSON.
  if (!r.data.empty() && !ec) w.key("data").raw(r.data);
  w.member("severity", r.severity);
  w.endObject();
  w.endObject();
  std::string line = w.take();
  line += '\n';
  return line;
}

}  // namespace ostrel::server
