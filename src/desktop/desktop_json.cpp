#include "base/percent.h"
#include "desktop/proxy.h"

namespace ostrel::desktop {

void writeDesktopJSON(ResponseWriter& w, int status, const std::function<void(base::JsonWriter&)>& value) {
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
  writeDesktopJSON(w, status, [&](base::JsonWriter& json) { json.beginObject().member("error", message).endObject(); });
}

void writeServiceStatus(base::JsonWriter& w, const desktopServiceStatus& s) {
  w.beginObject();
  w.member("installed", s.Installed);
  w.member("state", s.State);
  w.member("mode", s.Mode);
  w.member("account", s.Account);
  w.member("privileged", s.Privileged);
  if (!s.Error.empty()) w.member("error", s.Error);
  w.endObject();
}

std::string queryEscape(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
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
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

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
