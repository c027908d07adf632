#pragma once
// The engine's settings, the file "ostrel.config.json" they can come from, and
// the checks the engine makes before it starts.

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/host_port.h"

namespace ostrel::server {

struct Config {
  std::string addr;                      // "addr": host:port to listen on
  std::chrono::nanoseconds interval{0};  // never in JSON; parsed from intervalText
  std::string intervalText;              // "interval", exactly as read from the file
  std::string uiPath;                    // "uiPath": the dashboard page file
  std::string baselinePath;              // "baselinePath": the saved baseline file
  std::string actionToken;               // "actionToken": fixed token; empty means generate one
  std::string historyPath{};             // "historyPath": the history store, or "off" for none
  int64_t historyDays{0};                // "historyDays": how long records are kept; 0 takes the default
  int64_t historyMaxMb{0};               // "historyMaxMB": the store's size limit in MiB; 0 takes the default
  // "reconcileInterval": how often the engine captures while the kernel tells it of
  // socket changes; 0 takes the default.
  std::chrono::nanoseconds reconcileInterval{0};
  std::string reconcileIntervalText{};
  // "kernelEvents": the kernel's socket events where it has them (on by default; the
  // engine polls where they cannot run and says why in /api/health). false polls by
  // choice. kernelEventsGiven tells a file that says false from one that says nothing.
  bool kernelEvents{true};
  bool kernelEventsGiven{false};
  // "textfileDir": a folder where ostrel.prom is written every interval for a textfile
  // collector (node_exporter, windows_exporter); empty for none.
  std::string textfileDir{};
  // "eventsLog": a file each published event and timeline record is appended to as a
  // JSON line; empty for none. "eventsLogMaxMB", "eventsLogKeep": the size it is
  // rotated at and the rotated files kept; 0 takes the defaults (64, 5).
  std::string eventsLogPath{};
  int64_t eventsLogMaxMb{0};
  int64_t eventsLogKeep{0};
};

inline constexpr const char* kHistoryOff = "off";
inline constexpr int64_t kDefaultHistoryDays = 30;
inline constexpr int64_t kDefaultHistoryMaxMb = 256;
// Captures reconcile the kernel's events: a missed change is put right within this long.
// Measured (bench/events_bench.py): a reconciling capture of 5,000 sockets costs about
// four polling captures, so at 10 s the engine spends about a third of what the
// kernel's own dumps cost at 500 ms; at 5 s it was 0.7 of them. The ring lost nothing at
// 1,000 connections a second, so what waits for a capture is what the kernel's hooks do
// not tell (a UDP socket bound by its first send or connect).
inline constexpr std::chrono::seconds kDefaultReconcileInterval{10};

// Reads and decodes the file into an empty Config, parsing a non-empty interval
// text into Interval. Applies no defaults and does not validate. Errors: the read
// error or the decoder's error unchanged, or "invalid interval %q: <reason>".
base::Result<Config> readConfig(const std::string& path);

// The first broken rule, in this order: the address splits into host and port, the
// port is not empty, the host is loopback, the interval is positive, the page and
// baseline paths are not blank, the history's and the event log's limits are not negative.
base::Status validate(const Config& config);

// The file's values over the caller's defaults: each text that is not empty, an
// interval greater than zero and "kernelEvents" where the file names it. intervalText
// is not carried over.
Config applyFileOverDefaults(Config defaults, const Config& file);

// The file as the installer writes it: keys in byte order, "actionToken" only when
// set, two-space indent, the interval in its canonical text, no trailing newline.
std::string writeConfigFile(const Config& config);

}  // namespace ostrel::server
