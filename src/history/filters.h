#pragma once
// The filters of every history query, from a URL query or the console's flags: the same
// names, values and error texts wherever they come from.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace ostrel::history {

enum class QueryKind {
  entries,    // records and socket events
  endpoints,  // sightings
  listeners,  // the chart's figures: only since and until
};

struct Filters {
  std::optional<int64_t> port;
  std::optional<std::string> protocol;
  std::optional<std::string> process;
  std::optional<int64_t> pid;
  std::optional<std::string> address;
  std::optional<std::string> scope;
  bool listening = false;  // only listeners' events and sightings
  std::optional<std::string> type;
  std::optional<base::Time> since;
  std::optional<base::Time> until;
  int64_t limit = 100;
  std::optional<int64_t> cursor;  // list what comes before this id

  bool filtersSockets() const { return port || protocol || process || pid || address || scope || listening; }
};

inline constexpr int64_t kDefaultLimit = 100;
inline constexpr int64_t kMaxLimit = 1000;

using Parameters = std::vector<std::pair<std::string, std::string>>;

// The named parameters in order; "invalid parameter \"<name>\": <why>" for a bad value,
// an unknown name, or a name given twice. `now` is what a span ("24h") counts back from.
base::Result<Filters> parseFilters(const Parameters& params, QueryKind kind, base::Time now);

// A URL query ("port=4444&since=24h") as parameters, decoded; an error names a
// parameter with a bad escape.
base::Result<Parameters> parseQuery(std::string_view rawQuery);

// The text a page's cursor carries.
std::string formatCursor(int64_t id);

}  // namespace ostrel::history
