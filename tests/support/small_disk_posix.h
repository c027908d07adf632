#pragma once
// A 2 MiB tmpfs mounted on a folder for the length of a test, so that a store on it
// runs out of space when the test fills it; unmounted with the object. Needs root.

#include <optional>
#include <string>

namespace ostrel::testing {

class SmallDisk {
 public:
  // Mounts on folder (made if missing); refused() says why when it could not.
  explicit SmallDisk(std::string folder);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::optional<std::string>& refused() const { return refused_; }
  // Writes a file that takes what is left of the disk.
  void fill() const;
  void makeRoom() const;

 private:
  std::string folder_;
  std::optional<std::string> refused_;
};

}  // namespace ostrel::testing
