#pragma once
// The baseline: one snapshot that the user saved as the machine's reference state,
// kept in the configured file and read back by the analysis and the comparison.

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/types.h"

namespace ostrel::exposure {

inline constexpr const char* kInvalidBaseline = "baseline is not a valid native Ostrel snapshot";

// The file's text: the snapshot in its JSON form, indented by two spaces per level,
// with no newline after the closing brace.
base::Result<std::string> encodeBaseline(const core::Snapshot& snapshot);

// The snapshot of a baseline file's text. A file that decodes but has no capture time,
// the zero point as its capture time, or no "sockets" array (null included) fails with
// kInvalidBaseline; one that does not decode fails with the decoder's message.
base::Result<core::Snapshot> decodeBaseline(std::string_view text);

// Moves a written file over the baseline in one step (base::replaceFile); fails with
// "replace baseline: %w".
base::Status replaceBaselineFile(const std::string& source, const std::string& target);

// The baseline file of one engine. Saves exclude each other and reads of the file by
// the store; a read decodes outside the lock, on its own copy of the bytes.
class BaselineStore {
 public:
  explicit BaselineStore(std::string path) : path_(std::move(path)) {}

  // Saves the snapshot as the baseline: the folder is made if needed, the text goes
  // into a temporary file beside the target and replaces the target in one step.
  // Returns the absolute path of the file (the configured one unchanged when it cannot
  // be made absolute). A save that fails at any step leaves the previous file as it
  // was and no temporary file behind.
  base::Result<std::string> write(const core::Snapshot& snapshot);

  // Loads and validates the baseline.
  base::Result<core::Snapshot> read() const;

  // Removes the temporary files of saves that ended without finishing (an engine killed
  // midway) from the baseline's folder: only files named as our saves name them, and
  // none that a running save, of this engine or another, still holds. Returns what
  // could not be removed, one message per file. Every save does this first.
  std::vector<std::string> removeAbandonedFiles();

  const std::string& path() const { return path_; }

 private:
  std::vector<std::string> removeAbandonedFilesLocked();

  const std::string path_;
  mutable std::shared_mutex mu_;  // exclusive for a save, shared for reading the file
};

// "path" made absolute against the working folder and cleaned of "." and ".."
// segments; empty when the system cannot tell the working folder.
std::string absolutePath(const std::string& path);

}  // namespace ostrel::exposure
