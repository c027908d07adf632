// The request-target step on its own, without a server: any target and header fields
// are either refused as a bad request, or read into parts that give the target back
// whole. What is read must be a path no redirect built from it can bend: it starts
// with "/", holds no line break, control, DEL or backslash, and every "%" left in it
// starts an escaped slash or percent sign. At most one Host field gets through.
//
// An input is the target up to its first newline, then one header field per line,
// its name up to the first ":".

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/percent.h"
#include "http/request_target.h"

namespace {

using ostrel::http::HeaderField;

[[noreturn]] void fail(const char* what, std::string_view target) {
  std::fprintf(stderr, "%s; target: \"%.*s\"\n", what, static_cast<int>(target.size()), target.data());
  std::abort();
}

std::vector<HeaderField> headerFields(std::string_view lines) {
  std::vector<HeaderField> fields;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    size_t colon = line.find(':');
    fields.push_back({std::string(line.substr(0, colon)),
                      colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1))});
  }
  return fields;
}

bool unsafe(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; }

// Plain path characters only: nothing to decode, nothing to refuse.
bool plainPath(std::string_view target) {
  if (!target.starts_with("/")) return false;
  for (char c : target) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
                 c == '-' || c == '_' || c == '~';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view target = input.substr(0, newline);
  auto headers = headerFields(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
  size_t hosts = 0;
  for (const auto& h : headers) hosts += ostrel::base::equalFoldAscii(h.name, "Host") ? 1 : 0;

  auto read = ostrel::http::readRequestTarget(target, headers);
  if (!read) {
    if (read.error().status != 400 || read.error().reason != "Bad Request") fail("a refusal other than 400", target);
    if (hosts <= 1 && plainPath(target)) fail("a plain path refused", target);
    return 0;
  }
  if (hosts > 1) fail("two Host fields let through", target);

  // The parts give the target back: scheme and authority, the path as sent, the query.
  std::string_view rest = target;
  if (read->authority) {
    std::string_view scheme = target.starts_with("http://") ? "http://" : "https://";
    if (!target.starts_with(scheme)) fail("an authority without an absolute-form target", target);
    rest.remove_prefix(scheme.size());
    if (!rest.starts_with(*read->authority)) fail("an authority the target does not hold", target);
    if (read->authority->find_first_of("/?") != std::string::npos) fail("an authority with a path", target);
    rest.remove_prefix(read->authority->size());
    if (!rest.empty() && !rest.starts_with("/") && !rest.starts_with("?")) fail("the authority cut short", target);
  } else if (target.starts_with("http://") || target.starts_with("https://")) {
    fail("an absolute-form target without its authority", target);
  }
  size_t question = rest.find('?');
  std::string_view sentPath = rest.substr(0, question);
  std::string_view sentQuery = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  if (read->rawQuery != sentQuery) fail("the query changed", target);
  if (sentPath.empty() && read->authority) sentPath = "/";

  const std::string& path = read->path;
  if (!path.starts_with("/")) fail("a path that does not start with /", target);
  for (size_t i = 0; i < path.size(); ++i) {
    if (unsafe(static_cast<unsigned char>(path[i]))) fail("an unsafe byte in the path", target);
    if (path[i] == '%' && path.compare(i, 3, "%2F") != 0 && path.compare(i, 3, "%25") != 0)
      fail("an escape left in the path that is not a slash or a percent sign", target);
  }
  // Decoded the rest of the way, the path is what the client sent.
  auto fully = ostrel::base::percentDecode(path);
  auto sent = ostrel::base::percentDecode(sentPath);
  if (!fully || !sent || *fully != *sent) fail("the path means something else than the one sent", target);
  if (plainPath(target) && path != sentPath) fail("a plain path changed", target);
  return 0;
}
