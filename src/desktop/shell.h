#pragma once
// The desktop window as the rest of the program sees it: a window with a web view on
// the embedded page, and a request handler that receives every request of the page
// that names no embedded file. Nothing here names the web-view library; each platform
// has its own shell behind this header (WebKitGTK here, WebView2 on Windows).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::desktop {

struct PageHeader {
  std::string name;
  std::string value;
};

// More than any page request needs; a body beyond it is cut there.
inline constexpr size_t kMaxPageBody = 16 << 20;

// One request of the page, as the handler receives it.
struct PageRequest {
  std::string method;
  std::string path;      // decoded, without the query
  std::string rawQuery;  // as sent, without "?"
  std::vector<PageHeader> headers;
  std::string body;                      // at most kMaxPageBody bytes; the rest is dropped
  std::optional<base::Error> bodyError;  // the body could not be read
  base::Context context;                 // ends when the page abandons the request

  // The first value of a header, by name in any letter case; empty when absent.
  std::string header(std::string_view name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

// The answer to one page request, written by the handler on its own thread.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets (replaces) a header; ignored once the head has gone out.
  virtual void setHeader(std::string_view name, std::string value) = 0;
  // The status; only the first call counts, and a write without one means 200.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes; false once the page has gone away.
  virtual bool write(std::string_view bytes) = 0;
  // Whether flush() delivers what was written so far to the page at once.
  virtual bool canFlush() const = 0;
  // Sends the head and everything written so far; false once the page has gone away.
  virtual bool flush() = 0;
};

using RequestHandler = std::function<void(ResponseWriter&, const PageRequest&)>;

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view data;
};

struct Colour {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  Colour background;
  std::span<const EmbeddedFile> files;     // served as the root of the page
  std::vector<std::string_view> iconPngs;  // the window icon, in several sizes
  RequestHandler handler;                  // every other request
  std::string userDataFolder;              // empty: the web view's default place
  // Closes the window when it ends; the program never sets it, tests do.
  std::optional<base::Context> closeWhen;
  // Where a file the page saves (an export) goes: the chosen path, or nullopt when the
  // person cancels. Empty: the system's save dialog asks. Tests answer it themselves.
  std::function<std::optional<std::string>(const std::string& suggestedName)> chooseSavePath;
};

// Opens the window and returns once it is closed; an error when it cannot open.
base::Status runWindow(const WindowOptions& options);

// The content type of an embedded file, by its extension.
std::string_view contentTypeForPath(std::string_view path);

// The scheme and origin of the page: the page is ostrel://app/, and only requests
// from that origin may reach the handler.
inline constexpr std::string_view kPageScheme = "ostrel";
inline constexpr std::string_view kPageOrigin = "ostrel://app";

// Whether a request that the web view hands over comes from our own page: an Origin,
// when present, must be the page's own, and so must a Referer. A request with neither
// comes from the page's own navigation or a same-origin read.
bool isOwnPageRequest(const std::vector<PageHeader>& headers);

// Whether a navigation is the page saving something it made (an export): a blob of the
// page's own origin, which only the page can make. It is saved as a file, never shown.
bool isOwnPageDownload(std::string_view uri);

// Whether the web view may navigate (a frame or the window) to this address: only to
// the page's own origin, and to the empty documents that inherit it.
bool isOwnPageAddress(std::string_view uri);

}  // namespace ostrel::desktop
