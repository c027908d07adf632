#pragma once
// What a Windows executable carries, read from its bytes on the Linux side: the
// subsystem it asks for and the resources of its resource section, by type and id.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct PeResource {
  uint32_t type = 0;
  uint32_t id = 0;  // 0 for a resource named by text
  std::string data;
};

struct PeImage {
  uint16_t subsystem = 0;  // 2: GUI, 3: console
  std::vector<PeResource> resources;

  // The first resource of that type and id; nullptr when there is none.
  const PeResource* find(uint32_t type, uint32_t id) const;
  std::vector<const PeResource*> ofType(uint32_t type) const;
};

// nullopt, with why in error, for bytes that are not a PE32+ image we can read.
std::optional<PeImage> readPeImage(const std::string& bytes, std::string& error);

// The StringFileInfo texts of a version resource, key to value.
std::map<std::string, std::string> versionStrings(const std::string& versionResource);

}  // namespace ostrel::testing
