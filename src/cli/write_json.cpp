#include <ostream>

#include "base/logger.h"
#include "cli/commands.h"
#include "core/json.h"

namespace ostrel::cli {

namespace {

bool print(const base::Result<std::string>& text, Console console) {
  if (!text) {
    base::logLine(console.err, text.error().message());
    return false;
  }
  console.out << *text << '\n';
  console.out.flush();
  return true;
}

}  // namespace

bool writeJson(const core::Snapshot& s, bool pretty, Console console) {
  // In pieces: the text of a large capture is written as it is made, never held whole.
  auto written = core::writeJsonInPieces(s, pretty, [&](std::string_view piece) { console.out << piece; });
  if (!written) {
    base::logLine(console.err, written.error().message());
    return false;
  }
  console.out << '\n';
  console.out.flush();
  return true;
}
bool writeJson(const core::Event& e, bool pretty, Console console) { return print(core::toJson(e, pretty), console); }

}  // namespace ostrel::cli
