/*
 * Reads a PE32+ executable held in a string. readPeImage checks the MZ and PE headers, maps the
 * resource directory's RVA to a file offset through the section table, then walks the three-level
 * resource tree, copying each leaf's bytes into a flat list of PeResource tagged with type and id;
 * find and ofType search that list. versionStrings separately walks a version resource's nested
 * nodes and keeps the text values found under StringFileInfo. Every read goes through le, which
 * gives 0 past the end of the bytes.
 */
#include "pe_resources.h"

#include <functional>

namespace ostrel::testing {

namespace {

// Little-endian read of up to 4 bytes: 0x34 then 0x12 gives 0x1234. A read running past the end
// gives 0, so a truncated header shows up as zeros that fail the later checks.
uint32_t le(const std::string& b, size_t at, int bytes) {
  if (at + bytes > b.size()) return 0;
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Filled from a 40-byte section header: virtual size at +8, virtual address at +12, raw size at
// +16, raw offset at +20.
struct Section {
  uint32_t virtualAddress = 0, virtualSize = 0, rawSize = 0, rawOffset = 0;
};

}  // namespace

const PeResource* PeImage::find(uint32_t type, uint32_t id) const {
  for (const auto& r : resources)
    if (r.type == type && r.id == id) return &r;
  return nullptr;
}

std::vector<const PeResource*> PeImage::ofType(uint32_t type) const {
  std::vector<const PeResource*> found;
  for (const auto& r : resources)
    if (r.type == type) found.push_back(&r);
  return found;
}

std::optional<PeImage> readPeImage(const std::string& b, std::string& error) {
  if (b.size() < 0x40 || b.compare(0, 2, "MZ") != 0) return error = "no MZ header", std::nullopt;
  // The PE header's offset is stored at 0x3c of the MZ header.
  const size_t pe = le(b, 0x3c, 4);
  if (b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return error = "no PE signature", std::nullopt;
  const size_t coff = pe + 4;
  const uint32_t sectionCount = le(b, coff + 2, 2);
  const uint32_t optionalSize = le(b, coff + 16, 2);
  const size_t optional = coff + 20;
  if (le(b, optional, 2) != 0x20b) return error = "not a PE32+ image", std::nullopt;
  PeImage image;
  image.subsystem = static_cast<uint16_t>(le(b, optional + 68, 2));
  // Data directories start at +112, 8 bytes each, and the resource table is the third; a count
  // below 3 means it is absent.
  if (le(b, optional + 108, 4) < 3) return error = "no resource directory entry", std::nullopt;
  const uint32_t resourceRva = le(b, optional + 112 + 2 * 8, 4);

  std::vector<Section> sections;
  for (uint32_t i = 0; i < sectionCount; ++i) {
    // Section headers follow the optional header, whose size the COFF header gives.
    const size_t s = optional + optionalSize + 40 * i;
    sections.push_back({le(b, s + 12, 4), le(b, s + 8, 4), le(b, s + 16, 4), le(b, s + 20, 4)});
  }
  // RVA to file offset through the section that contains it, sized by the larger of its virtual
  // and raw sizes: a section at 0x3000 stored at 0x1200 maps RVA 0x3010 to 0x1210.
  auto offsetOf = [&](uint32_t rva) -> std::optional<size_t> {
    for (const auto& s : sections)
      if (rva >= s.virtualAddress && rva < s.virtualAddress + std::max(s.virtualSize, s.rawSize))
        return s.rawOffset + (rva - s.virtualAddress);
    return std::nullopt;
  };
  auto root = offsetOf(resourceRva);
  if (resourceRva == 0 || !root) return error = "no resource section", std::nullopt;

  // Three levels: type, then name or id, then language; offsets are from the root.
  std::function<bool(size_t, int, PeResource)> walk = [&](size_t dir, int level, PeResource path) {
    // Named and numbered entry counts together; the 8-byte entries follow the 16-byte directory
    // header.
    const uint32_t entries = le(b, *root + dir + 12, 2) + le(b, *root + dir + 14, 2);
    for (uint32_t i = 0; i < entries; ++i) {
      const size_t entry = *root + dir + 16 + 8 * i;
      const uint32_t name = le(b, entry, 4), target = le(b, entry + 4, 4);
      // A set high bit means a name given as text, kept as id 0.
      const uint32_t id = name & 0x80000000u ? 0 : name;
      if (level == 0) path.type = id;
      if (level == 1) path.id = id;
      // A set high bit marks a subdirectory; one below the third level fails the walk, which
      // bounds the recursion. path is a copy, so each branch keeps its own type and id.
      if (target & 0x80000000u) {
        if (level >= 2 || !walk(target & 0x7fffffffu, level + 1, path)) return false;
        continue;
      }
      // A leaf's data entry holds an RVA, mapped through the sections rather than the root, and a
      // size.
      const size_t data = *root + target;
      auto at = offsetOf(le(b, data, 4));
      const uint32_t size = le(b, data + 4, 4);
      if (!at || *at + size > b.size()) return false;
      path.data = b.substr(*at, size);
      image.resources.push_back(path);
    }
    return true;
  };
  if (!walk(0, 0, {})) return error = "a resource lies outside the file", std::nullopt;
  return image;
}

std::map<std::string, std::string> versionStrings(const std::string& v) {
  // Each node: length, value length (in UTF-16 units for text), type (1: text), its key
  // as NUL-ended UTF-16, padding to 4 bytes, the value, padding, then its children.
  std::map<std::string, std::string> strings;
  auto text = [&](size_t at, size_t end, size_t& next) {
    std::string s;
    while (at + 1 < end && le(v, at, 2) != 0) {
      s += static_cast<char>(le(v, at, 2));  // the keys and values here are ASCII
      at += 2;
    }
    next = at + 2;
    return s;
  };
  // Rounds up to a multiple of 4: 13 becomes 16.
  auto align = [](size_t at) { return (at + 3) & ~size_t{3}; };
  std::function<void(size_t, size_t, bool)> node = [&](size_t at, size_t limit, bool inStrings) {
    while (at + 6 <= limit) {
      const size_t length = le(v, at, 2), valueLength = le(v, at + 2, 2), type = le(v, at + 4, 2);
      // A node shorter than its 6-byte head or overrunning its parent ends this level.
      if (length < 6 || at + length > limit) return;
      size_t after;
      std::string key = text(at + 6, at + length, after);
      size_t value = align(after);
      // Text lengths count UTF-16 units, so a valueLength of 5 spans 10 bytes.
      const size_t valueBytes = type == 1 ? valueLength * 2 : valueLength;
      if (inStrings && type == 1 && valueLength > 0) {
        size_t unused;
        strings[key] = text(value, value + valueBytes, unused);
      }
      // Only the root, StringFileInfo and, inside it, nodes without a value (the string tables)
      // are entered; other nodes are stepped over.
      const bool children = key == "VS_VERSION_INFO" || key == "StringFileInfo" || (inStrings && valueLength == 0);
      if (children) node(align(value + valueBytes), at + length, inStrings || key == "StringFileInfo");
      at = align(at + length);
    }
  };
  node(0, v.size(), false);
  return strings;
}

}  // namespace ostrel::testing
