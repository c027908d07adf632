/*
 * Writes the desktop proxy's JSON answers and rebuilds query strings. writeDesktopJson sets the
 * type and status, lets the callback fill a JsonWriter, and appends a newline to the text.
 * writeDesktopError wraps a message as {"error": message}. reencodeQuery decodes each name and
 * value and escapes them again with queryEscape.
 */
#include "base/percent.h"
#include "desktop/proxy.h"

namespace ostrel::desktop {

void writeDesktopJson(ResponseWriter& w, int status, const std::function<void(base::JsonWriter&)>& value) {
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(status);
  base::JsonWriter json;
  value(json);
  // A value that cannot be encoded leaves the body empty; the status has gone out.
  if (json.error()) return;
  std::string body = json.take();
  body += '\n';
  w.write(body);
}

void writeDesktopError(ResponseWriter& w, int status, const std::string& message) {
  writeDesktopJson(w, status, [&](base::JsonWriter& json) { json.beginObject().member("error", message).endObject(); });
}

void writeServiceStatus(base::JsonWriter& w, const DesktopServiceStatus& s) {
  w.beginObject();
  w.member("installed", s.installed);
  w.member("state", s.state);
  w.member("mode", s.mode);
  w.member("account", s.account);
  w.member("privileged", s.privileged);
  // The error member appears only when there is an error text.
  if (!s.error.empty()) w.member("error", s.error);
  w.endObject();
}

// Unreserved bytes stay, a space becomes '+', and every other byte becomes %XX in upper case. For
// example, "a b/é" gives "a+b%2F%C3%A9", one escape per UTF-8 byte.
std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Empty pairs between ampersands are dropped, and a name without '=' stays without one. For
// example, "q=a%20b&&x" gives "q=a+b&x".
std::string reencodeQuery(std::string_view rawQuery) {
  auto decode = [](std::string_view part) {
    return *base::percentDecode(part, {.plusIsSpace = true, .keepBadEscapes = true});
  };
  std::string out;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    if (!out.empty()) out += '&';
    size_t eq = pair.find('=');
    out += queryEscape(decode(pair.substr(0, eq)));
    if (eq != std::string_view::npos) out += '=' + queryEscape(decode(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace ostrel::desktop
