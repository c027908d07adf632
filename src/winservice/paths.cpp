#include "winservice/paths.h"

namespace ostrel::winservice {

std::string executableDir() {
  auto path = executablePath();
  if (!path) return ".";
  return parentDir(*path);
}

namespace {

// Windows accepts both separators in paths; elsewhere only the slash separates.
bool isSeparator(char c) { return c == pathSeparator() || c == '/'; }

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out += pathSeparator();
  out += name;
  return out;
}

std::string parentDir(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  if (end == 0) return ".";
  // Drop the separators before the name, but keep a root ("/", "C:\").
  size_t keep = end;
  while (keep > 1 && isSeparator(path[keep - 2])) --keep;
  std::string dir(path.substr(0, keep - 1));
  if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) dir += path[keep - 1];
  return dir;
}

}  // namespace ostrel::winservice
