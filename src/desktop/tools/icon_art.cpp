// Draws the program's icon, the brand mark of the page (three concentric circles: a
// graphite disc, a mint ring, a green core), as the six PNG sizes the window and the
// executable's icon group use. Run by the build; writes ostrel-<size>.png into the
// folder given, and ostrel.ico: the same six PNGs packed as one icon file, which is
// what the resource compiler turns into the Windows executable's icon group.

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

struct RGBA {
  double r, g, b, a;
};

constexpr RGBA kGraphite{0x20, 0x27, 0x29, 1};
constexpr RGBA kMint{0xb8, 0xf2, 0xdc, 1};
constexpr RGBA kMintStrong{0x4b, 0xb8, 0x92, 1};

// The colour at a point, in units of the icon's size (0..1 on both axes).
RGBA shade(double x, double y) {
  double d = std::hypot(x - 0.5, y - 0.5);
  if (d <= 0.14) return kMintStrong;
  if (d >= 0.27 && d <= 0.35) return kMint;
  if (d <= 0.48) return kGraphite;
  return {0, 0, 0, 0};
}

void put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void chunk(std::vector<unsigned char>& png, const char* type, const std::vector<unsigned char>& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  uLong crc = crc32(0L, png.data() + start, static_cast<uInt>(png.size() - start));
  put32(png, static_cast<uint32_t>(crc));
}

std::vector<unsigned char> drawPng(int size) {
  constexpr int kSamples = 4;  // per axis, for smooth edges
  std::vector<unsigned char> raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          RGBA c = shade((x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      auto byte = [](double v) { return static_cast<unsigned char>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); };
      raw.push_back(a > 0 ? byte(r / a) : 0);
      raw.push_back(a > 0 ? byte(g / a) : 0);
      raw.push_back(a > 0 ? byte(b / a) : 0);
      raw.push_back(byte(255.0 * a / (kSamples * kSamples)));
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packedSize);
  compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9);
  packed.resize(packedSize);

  std::vector<unsigned char> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<unsigned char> header;
  put32(header, static_cast<uint32_t>(size));
  put32(header, static_cast<uint32_t>(size));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

void putLe(std::vector<unsigned char>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// An icon file whose entries are PNG images, as Windows Vista and later read them: the
// directory, then the images one after another. A width or height of 256 is written
// as 0, since the directory has one byte for it.
std::vector<unsigned char> packIco(const std::vector<std::pair<int, std::vector<unsigned char>>>& images) {
  std::vector<unsigned char> ico;
  putLe(ico, 0, 2);  // reserved
  putLe(ico, 1, 2);  // an icon, not a cursor
  putLe(ico, static_cast<uint32_t>(images.size()), 2);
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (const auto& [size, png] : images) {
    putLe(ico, size >= 256 ? 0 : static_cast<uint32_t>(size), 1);
    putLe(ico, size >= 256 ? 0 : static_cast<uint32_t>(size), 1);
    putLe(ico, 0, 1);   // no palette
    putLe(ico, 0, 1);   // reserved
    putLe(ico, 1, 2);   // colour planes
    putLe(ico, 32, 2);  // bits per pixel
    putLe(ico, static_cast<uint32_t>(png.size()), 4);
    putLe(ico, offset, 4);
    offset += static_cast<uint32_t>(png.size());
  }
  for (const auto& image : images) ico.insert(ico.end(), image.second.begin(), image.second.end());
  return ico;
}

bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "write %s failed\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<int, std::vector<unsigned char>>> images;
  for (int size : {256, 128, 64, 48, 32, 16}) {
    images.emplace_back(size, drawPng(size));
    if (!writeFile(std::string(argv[1]) + "/ostrel-" + std::to_string(size) + ".png", images.back().second)) return 1;
  }
  return writeFile(std::string(argv[1]) + "/ostrel.ico", packIco(images)) ? 0 : 1;
}
