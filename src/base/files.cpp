/*
 * Converts UTF-8 text to filesystem paths and back through char8_t, and derives a path's folder.
 */
#include "base/files.h"

namespace ostrel::base {

std::filesystem::path pathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string folderOf(const std::string& path) {
  std::filesystem::path folder = pathFromUtf8(path).parent_path().lexically_normal();
  // A bare name such as "a.txt" has an empty parent, which becomes "." so a folder is always
  // named.
  return folder.empty() ? "." : utf8FromPath(folder);
}

}  // namespace ostrel::base
