/*
 * Parses Set-Cookie values into Cookie records and builds a Cookie request header from them.
 * setCookies reads the clock, takes mu_ and purges expired cookies. It then splits each value into
 * name=value and attributes, settles domain, path and expiry, and replaces or inserts by name,
 * domain and path. cookieHeader purges the same way, picks cookies by host, path and Secure, and
 * orders them by path length and creation serial. Both normalise the host identically, so stored
 * domains compare equal to later request hosts.
 */
#include "desktop/cookie_jar.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/ascii.h"

namespace ostrel::desktop {

namespace {

// Only spaces and tabs are stripped, from both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Controls, space, DEL and any non-ASCII byte are refused before the separator set is checked.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

// The value without its surrounding quotes, when every byte may stand in a cookie.
std::optional<std::string> parseValue(std::string_view raw) {
  // Quotes come off only as a pair. A lone "\"" stays and is then refused by the loop, since '"'
  // may not stand inside.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return std::string(raw);
}

// An IP literal cannot take domain cookies; a name of digits and dots or one with a
// colon is one.
bool isIpLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// "/a/b/c" gives "/a/b", and "/a" gives "/". An empty path or one not starting with '/' also gives
// "/".
std::string defaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  size_t last = requestPath.rfind('/');
  if (last == 0) return "/";
  return std::string(requestPath.substr(0, last));
}

// Stored paths always start with '/', so back() has a byte. The index is in range because the
// prefix matched and the strings differ. Cookie path "/a" matches "/a/b" but not "/ab".
bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

bool domainMatches(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// Case-insensitive; returns 1 to 12, or 0 for an unknown name.
int monthNumber(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string l = base::toLowerAscii(name);
  for (int i = 0; i < 12; ++i)
    if (l == kMonths[i]) return i + 1;
  return 0;
}

// The whole string must be the number. Empty text, trailing bytes, a leading '+' and values that
// overflow int all fail.
bool number(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "Mon, 02 Jan 2006 15:04:05 GMT" and the older "Mon, 02-Jan-2006 15:04:05 GMT".
std::optional<CookieJar::Clock::time_point> parseExpires(std::string_view text) {
  // The weekday before ", " is skipped unchecked.
  size_t comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  std::string date(text.substr(comma + 2));
  // Turning hyphens into spaces lets both forms split alike: "02-Jan-2006 15:04:05 GMT" becomes
  // "02 Jan 2006 15:04:05 GMT".
  std::replace(date.begin(), date.end(), '-', ' ');
  std::string_view rest = date;
  // Returns the text up to sep and moves rest past it. Without sep it returns everything and
  // empties rest.
  auto field = [&rest](char sep) {
    size_t at = rest.find(sep);
    std::string_view f = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return f;
  };
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!number(field(' '), day)) return std::nullopt;
  int month = monthNumber(field(' '));
  if (!number(field(' '), year) || !number(field(':'), hour) || !number(field(':'), minute) ||
      !number(field(' '), second) || month == 0)
    return std::nullopt;
  if (rest != "GMT" && rest != "UTC") return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses dates such as 31 Feb. A second of 60 is let through and rolls into the next
  // minute in the sum.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

}  // namespace

// Only persistent cookies expire here; session cookies stay until replaced or deleted. Callers
// hold mu_.
void CookieJar::removeExpired(Clock::time_point now) {
  std::erase_if(cookies_, [now](const Cookie& c) { return c.persistent && c.expires <= now; });
}

void CookieJar::setCookies(std::string_view hostIn, std::string_view requestPath,
                           const std::vector<std::string>& values) {
  std::string host = base::toLowerAscii(hostIn);
  // "[::1]" becomes "::1", which isIpLiteral then sees as an IP literal by its colon.
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  // The clock is read before the lock and shared by every value in this call.
  Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  // Purging first means an expired cookie with the same key is not found below, so its successor
  // gets a fresh serial.
  removeExpired(now);
  for (const std::string& line : values) {
    std::string_view rest = line;
    size_t semi = rest.find(';');
    std::string_view pair = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    size_t eq = pair.find('=');
    // A first segment without '=' drops the whole value.
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(pair.substr(0, eq));
    auto value = parseValue(trim(pair.substr(eq + 1)));
    if (!validName(name) || !value) continue;

    Cookie cookie;
    cookie.name = std::string(name);
    cookie.value = std::move(*value);
    std::string domainAttr;
    std::string pathAttr;
    std::optional<Clock::time_point> maxAgeExpiry;
    std::optional<Clock::time_point> expiresAttr;
    bool deleteNow = false;
    // Later attributes of the same name override earlier ones, and unknown ones are ignored.
    while (!rest.empty()) {
      semi = rest.find(';');
      std::string_view attr = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t aeq = attr.find('=');
      std::string key = base::toLowerAscii(trim(attr.substr(0, aeq)));
      std::string_view val = aeq == std::string_view::npos ? std::string_view() : trim(attr.substr(aeq + 1));
      if (key == "domain") {
        domainAttr = base::toLowerAscii(val);
        if (domainAttr.starts_with(".")) domainAttr.erase(0, 1);
      } else if (key == "path") {
        pathAttr = std::string(val);
      } else if (key == "secure") {
        cookie.secure = true;
      } else if (key == "max-age") {
        int seconds = 0;
        // A malformed Max-Age is ignored as a whole, as if it were absent.
        if (number(val, seconds) && !(seconds != 0 && val.front() == '0')) {
          if (seconds <= 0)
            deleteNow = true;
          else
            maxAgeExpiry = now + std::chrono::seconds(seconds);
        }
      } else if (key == "expires") {
        // An unreadable Expires clears an earlier valid one in the same value.
        expiresAttr = parseExpires(val);
      }
    }

    // Without Domain the cookie is host-only for the request host. For an IP host, Domain must
    // equal the host exactly. For a name, the host must domain-match, and a Domain equal to the
    // host stays host-only.
    if (domainAttr.empty()) {
      cookie.domain = host;
    } else if (isIpLiteral(host)) {
      if (domainAttr != host) continue;
      cookie.domain = host;
    } else {
      if (!domainMatches(host, domainAttr)) continue;
      cookie.domain = domainAttr;
      cookie.hostOnly = domainAttr == host;
    }
    // A Path not starting with '/' falls back to the request's default path.
    cookie.path = pathAttr.starts_with("/") ? pathAttr : defaultPath(requestPath);
    // Max-Age wins over Expires. A Max-Age of zero or less sets deleteNow, which also keeps
    // Expires from making the cookie persistent.
    if (maxAgeExpiry) {
      cookie.persistent = true;
      cookie.expires = *maxAgeExpiry;
    } else if (expiresAttr && !deleteNow) {
      cookie.persistent = true;
      cookie.expires = *expiresAttr;
      if (cookie.expires <= now) deleteNow = true;
    }

    // hostOnly and secure are not part of a cookie's identity.
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
      return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    if (deleteNow) {
      if (same != cookies_.end()) cookies_.erase(same);
      continue;
    }
    // The replaced cookie's serial is kept, so it keeps its place among equal-length paths.
    if (same != cookies_.end()) {
      cookie.created = same->created;
      *same = std::move(cookie);
    } else {
      cookie.created = nextSerial_++;
      cookies_.push_back(std::move(cookie));
    }
  }
}

std::string CookieJar::cookieHeader(std::string_view hostIn, std::string_view pathIn, bool https) {
  std::string host = base::toLowerAscii(hostIn);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  std::string_view path = pathIn.empty() ? std::string_view("/") : pathIn;
  std::lock_guard lock(mu_);
  removeExpired(now_());
  std::vector<const Cookie*> chosen;
  for (const Cookie& c : cookies_) {
    // Host-only cookies need the exact host. Domain cookies also reach subdomains.
    bool hostOk = c.hostOnly ? host == c.domain : domainMatches(host, c.domain);
    if (hostOk && pathMatches(path, c.path) && (!c.secure || https)) chosen.push_back(&c);
  }
  // "/a/b" comes before "/", and ties go oldest first. The pointers stay valid because mu_ is held
  // until return.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string out;
  for (const Cookie* c : chosen) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

}  // namespace ostrel::desktop
