/*
 * Mounts a 2 MiB tmpfs on a folder and fills it or frees it with one file.
 */
#include "support/small_disk_posix.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ostrel::testing {

SmallDisk::SmallDisk(std::string folder) : folder_(std::move(folder)) {
  // Without root nothing is mounted, and refused_ says why.
  if (::geteuid() != 0) {
    refused_ = "mounting a small file system needs root";
    return;
  }
  std::filesystem::create_directories(folder_);
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0) {
    refused_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  // Unmounts only what was mounted; MNT_DETACH lets the unmount go ahead with files still open
  // there.
  if (!refused_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() const {
  std::ofstream filler(folder_ + "/filler", std::ios::binary);
  std::string block(64 << 10, 'x');
  // Writes 64 KiB blocks until the stream fails on a full disk.
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

void SmallDisk::makeRoom() const { std::filesystem::remove(folder_ + "/filler"); }

}  // namespace ostrel::testing
