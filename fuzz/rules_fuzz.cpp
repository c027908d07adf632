// The firewall inventory's output reader: whatever the inventory script prints (one
// object, an array, nothing, or garbage), the reader keeps only our own rules and
// every rule it keeps can be written as JSON that reads back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "actions/rules.h"
#include "base/json_decode.h"
#include "base/json_writer.h"

namespace {

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::actions;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto rules = parseWindowsRules(text);
  if (rules) {
    ostrel::base::JsonWriter w;
    w.beginArray();
    for (const auto& rule : *rules) {
      if (!rule.name.starts_with(kRulePrefix)) fail("kept a rule that is not ours: " + rule.name);
      writeFirewallRule(w, rule);
    }
    w.endArray();
    if (auto back = ostrel::base::parseJson(w.text()); !back) fail("rules JSON does not read: " + w.text());
  } else if (rules.error().message().empty()) {
    fail("refused without a message");
  }

  std::vector<FirewallRule> many;
  (void)unmarshalJsonOutput(text, many);
  FirewallRule one;
  (void)unmarshalJsonOutput(text, one);
  return 0;
}
