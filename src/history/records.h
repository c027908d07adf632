#pragma once
// What the store keeps and what its readers get back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/types.h"

namespace ostrel::history {

// A timeline record: the fields of /api/timeline, with the id that orders it among the
// socket events and under which a coalesced record is rewritten.
struct Record {
  int64_t id = 0;
  base::Time at{};
  std::string type;
  std::string severity;
  std::string message;
  std::string data;  // compact JSON; empty for null
};

// One published socket event, with the words the timeline gives it; `inTimeline` when
// it is a line of the timeline of its own (not counted into another record).
struct SocketEvent {
  int64_t id = 0;
  core::Event event;
  std::string severity;
  std::string message;
  bool inTimeline = true;
};

// A capture's figures for the chart of listeners by reach.
struct ListenerCounts {
  base::Time at{};
  int64_t endpoints = 0;
  int64_t listeners = 0;
  int64_t allInterfaces = 0;
  int64_t specificInterface = 0;
  int64_t loopback = 0;
  int64_t unknown = 0;

  // Equal figures, whatever the time.
  bool sameFigures(const ListenerCounts& other) const;
};

// What one transaction writes: a capture's records, events and figures, or records
// written between captures.
struct Batch {
  // Inserted, or rewritten when a record of that id is stored already.
  std::vector<Record> records{};
  std::vector<SocketEvent> events{};
  std::vector<ListenerCounts> counts{};  // one row each
  // The sockets of the engine's first capture: open now, with no event of their own.
  std::vector<core::Socket> present{};
  base::Time presentAt{};

  size_t items() const { return records.size() + events.size() + present.size() + counts.size(); }
  bool empty() const { return items() == 0; }
};

// A stored entry as /api/history lists it: a record, or an event with its socket.
struct Entry {
  int64_t id = 0;
  base::Time at{};
  bool isEvent = false;
  std::string type;
  std::string severity;
  std::string message;
  std::string data;                  // records only; empty for null
  std::optional<core::Event> event;  // events only
};

struct Owner {
  int64_t pid = 0;
  std::string processName;
  std::string exePath;
  base::Time firstSeen{};
  base::Time lastSeen{};
};

// One endpoint identity (the socket's addresses, ports, protocol and device) over the
// time it was seen, with every owner it had.
struct Sighting {
  int64_t id = 0;
  std::string protocol;
  std::string localAddress;
  int64_t localPort = 0;
  std::string remoteAddress;
  int64_t remotePort = 0;
  std::string device;
  std::string scope;
  std::string state;
  base::Time firstSeen{};
  base::Time lastSeen{};
  bool open = false;
  std::vector<Owner> owners;
};

template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> nextCursor;
};

// The key of a sighting: the fingerprint without the process.
std::string sightingIdentity(const core::Socket& s);

}  // namespace ostrel::history
