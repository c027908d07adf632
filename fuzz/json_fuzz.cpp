// The JSON reader in its three uses: a whole document (parseJson), the engine's
// configuration file (readConfig, through a real file) and an action's request body
// (decodeJsonBody, whole and cut off at the size limit). Besides not crashing:
// - a document that parses, written out again by our writer, parses to the same tree
//   (strings, escapes and number literals survive both directions);
// - a configuration that reads, written as the installer writes it, reads back to the
//   same settings.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "actions/firewall.h"
#include "base/json_decode.h"
#include "base/json_writer.h"
#include "server/config.h"

namespace {

using ostrel::base::JsonValue;
using ostrel::base::JsonWriter;

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Iterative, like the reader, so the deepest documents it accepts cannot exhaust
// the stack here either.
void write(JsonWriter& w, const JsonValue& root) {
  struct Frame {
    const JsonValue* value;
    size_t next = 0;
    bool begun = false;
  };
  std::vector<Frame> stack{{&root}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const JsonValue& v = *f.value;
    bool container = v.kind == JsonValue::Kind::array || v.kind == JsonValue::Kind::object;
    if (!f.begun) {
      f.begun = true;
      switch (v.kind) {
        case JsonValue::Kind::null:
          w.null();
          break;
        case JsonValue::Kind::boolean:
          w.value(v.boolean);
          break;
        case JsonValue::Kind::number:
          w.raw(v.text);
          break;
        case JsonValue::Kind::string:
          w.value(v.text);
          break;
        case JsonValue::Kind::array:
          w.beginArray();
          break;
        case JsonValue::Kind::object:
          w.beginObject();
          break;
      }
    }
    if (!container) {
      stack.pop_back();
    } else if (v.kind == JsonValue::Kind::array && f.next < v.items.size()) {
      const JsonValue* child = &v.items[f.next++];
      stack.push_back({child});
    } else if (v.kind == JsonValue::Kind::object && f.next < v.members.size()) {
      const auto& member = v.members[f.next++];
      w.key(member.key);
      stack.push_back({&member.value});
    } else {
      if (v.kind == JsonValue::Kind::array)
        w.endArray();
      else
        w.endObject();
      stack.pop_back();
    }
  }
}

bool same(const JsonValue& a, const JsonValue& b) {
  std::vector<std::pair<const JsonValue*, const JsonValue*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind != y->kind || x->boolean != y->boolean || x->text != y->text || x->items.size() != y->items.size() ||
        x->members.size() != y->members.size())
      return false;
    for (size_t i = 0; i < x->items.size(); ++i) todo.push_back({&x->items[i], &y->items[i]});
    for (size_t i = 0; i < x->members.size(); ++i) {
      if (x->members[i].key != y->members[i].key) return false;
      todo.push_back({&x->members[i].value, &y->members[i].value});
    }
  }
  return true;
}

// A folder of this process's own on a memory file system where there is one; removed
// at exit.
struct ScratchFolder {
  std::filesystem::path dir;
  ScratchFolder() {
    dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir /= "ostrel-json-fuzz-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::filesystem::path configPath() {
  static const ScratchFolder kFolder;
  return kFolder.dir / "ostrel.config.json";
}

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) fail("cannot write " + path.string());
}

void checkDocument(std::string_view text) {
  auto tree = ostrel::base::parseJson(text);
  if (!tree) {
    if (tree.error().message().empty()) fail("parse failed without a message");
    return;
  }
  JsonWriter w;
  write(w, *tree);
  if (w.error()) fail("tree not writable: " + w.error()->message());
  auto again = ostrel::base::parseJson(w.text());
  if (!again) fail("written tree does not parse: " + again.error().message() + "\n" + w.text());
  if (!same(*tree, *again)) fail("written tree parses differently:\n" + w.text());
}

void checkConfig(std::string_view text) {
  writeFile(configPath(), text);
  auto config = ostrel::server::readConfig(configPath().string());
  if (!config) return;
  (void)ostrel::server::validate(*config);
  std::string written = ostrel::server::writeConfigFile(*config);
  writeFile(configPath(), written);
  auto back = ostrel::server::readConfig(configPath().string());
  if (!back) fail("written configuration does not read: " + back.error().message() + "\n" + written);
  if (back->addr != config->addr || back->interval != config->interval || back->uiPath != config->uiPath ||
      back->baselinePath != config->baselinePath || back->actionToken != config->actionToken)
    fail("written configuration reads differently:\n" + written);
}

void checkBody(std::string_view text) {
  for (bool truncated : {false, true}) {
    ostrel::actions::FirewallRequest request;
    auto decoded = ostrel::base::decodeJsonBody(text, truncated, ostrel::actions::firewallRequestFields(request),
                                                "FirewallRequest");
    if (!decoded && decoded.error().message().empty()) fail("body refused without a message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDocument(text);
  checkConfig(text);
  checkBody(text);
  return 0;
}
