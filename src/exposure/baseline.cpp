#include "exposure/baseline.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/random.h"
#include "core/json.h"
#include "exposure/snapshot_reader.h"

namespace ostrel::exposure {

namespace {

namespace fs = std::filesystem;
using base::pathFromUtf8;
using base::utf8FromPath;

// Random names, as temporary files are named: a name that is taken is skipped for
// another, so two saves (or a stale file of an earlier run) never meet.
constexpr int kNameAttempts = 10000;
constexpr std::string_view kTemporaryPrefix = ".ostrel-baseline-";
constexpr std::string_view kTemporarySuffix = ".tmp";

// A save's file on its way to the baseline's place, held open until the save ends so
// that no clean-up, in this engine or another, takes it for an abandoned one.
struct TemporaryFile {
  std::string name;
  base::HeldFile held;
};

bool isTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  std::string_view number =
      name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
  return !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<TemporaryFile> createTemporaryFile(const std::string& folder, std::string_view content) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto bytes = base::secureRandomBytes(4);
    if (!bytes) return base::fail(bytes.error());
    uint32_t number = 0;
    for (uint8_t b : *bytes) number = (number << 8) | b;
    std::string name =
        utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(std::string(kTemporaryPrefix) + std::to_string(number) +
                                                         std::string(kTemporarySuffix)));
    auto written = base::writeHeldNewFile(name, content, base::NewFileAccess::everyoneReads);
    if (written) return TemporaryFile{std::move(name), std::move(*written)};
    if (!base::isFileExists(written.error())) return base::fail(written.error());
  }
  return base::fail("createtemp " + utf8FromPath(pathFromUtf8(folder) / ".ostrel-baseline-*.tmp") +
                    ": file already exists");
}

}  // namespace

base::Status replaceBaselineFile(const std::string& source, const std::string& target) {
  if (auto replaced = base::replaceFile(source, target); !replaced) {
    return base::failWrapped("replace baseline", replaced.error());
  }
  return {};
}

base::Result<std::string> encodeBaseline(const core::Snapshot& snapshot) { return core::toJson(snapshot, true); }

base::Result<core::Snapshot> decodeBaseline(std::string_view text) {
  auto decoded = readSnapshot(text);
  if (!decoded) return base::fail(decoded.error());
  if (!decoded->capturedAtSet || decoded->capturedAtZero || !decoded->socketsSet) {
    return base::fail(kInvalidBaseline);
  }
  return std::move(decoded->snapshot);
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(pathFromUtf8(path), ec);
  if (ec) return "";
  absolute = absolute.lexically_normal();
  // "dir/" and "dir" name the same thing; the answer names it without the separator.
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  return utf8FromPath(absolute);
}

std::vector<std::string> BaselineStore::removeAbandonedFiles() {
  std::unique_lock lock(mu_);
  return removeAbandonedFilesLocked();
}

std::vector<std::string> BaselineStore::removeAbandonedFilesLocked() {
  std::vector<std::string> problems;
  std::error_code ec;
  fs::directory_iterator entries(pathFromUtf8(base::folderOf(path_)), ec);
  if (ec) return problems;  // no folder, or none we may list: nothing of ours to find
  for (const auto& entry : entries) {
    if (!isTemporaryName(utf8FromPath(entry.path().filename()))) continue;
    std::string name = utf8FromPath(entry.path());
    if (auto removed = base::removeUnheldFile(name); !removed) problems.push_back(removed.error().message());
  }
  return problems;
}

base::Result<std::string> BaselineStore::write(const core::Snapshot& snapshot) {
  std::unique_lock lock(mu_);
  const std::string& path = path_;
  std::string folder = base::folderOf(path);
  if (auto made = base::makeFolders(folder); !made) return base::fail(made.error());
  auto text = encodeBaseline(snapshot);
  if (!text) return base::fail(text.error());
  // What an earlier save left when its engine died; failing to remove it is no reason
  // to refuse this save.
  removeAbandonedFilesLocked();
  auto temporary = createTemporaryFile(folder, *text);
  if (!temporary) return base::fail(temporary.error());
  if (auto replaced = replaceBaselineFile(temporary->name, path); !replaced) {
    base::removeFileQuietly(temporary->name);
    return base::fail(replaced.error());
  }
  std::string absolute = absolutePath(path);
  return absolute.empty() ? path : absolute;
}

base::Result<core::Snapshot> BaselineStore::read() const {
  std::string text;
  {
    // Held for the read alone: decoding works on our own copy of the bytes.
    std::shared_lock lock(mu_);
    auto read = base::readFile(path_);
    if (!read) return base::fail(read.error());
    text = std::move(*read);
  }
  return decodeBaseline(text);
}

}  // namespace ostrel::exposure
