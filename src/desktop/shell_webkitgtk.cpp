// The window shell on WebKitGTK: a GTK window holding one web view whose page lives
// under the custom scheme ostrel://app/. The embedded files are answered on the GTK
// thread straight from memory; every other request goes to the handler on a thread of
// its own, so a slow engine never freezes the window. A handler that flushes gets its
// answer streamed to the page through a pipe; when the page abandons the request the
// web view closes the pipe's reading end, and that ends the request's context.

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/logger.h"
#include "base/percent.h"
#include "base/strings.h"
#include "desktop/shell.h"

namespace ostrel::desktop {

namespace {

// Runs fn on the GTK thread, soon; safe to call from any thread.
void onMainThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The page loads and talks to nothing but its own origin: no foreign script, frame,
// style or connection, even if something untrusted ever ended up in its markup.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-src 'none'; object-src 'none'; base-uri 'none'";

struct ShellState {
  std::vector<EmbeddedFile> files;
  RequestHandler handler;
  std::function<std::optional<std::string>(const std::string&)> chooseSavePath;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool closed = false;
  // Every request's context derives from this one; it ends when the window closes.
  base::Context context = base::Context().withCancel();

  std::mutex mu;
  std::condition_variable changed;
  int workers = 0;
};

struct ParsedUri {
  std::string authority;
  std::string path;
  std::string query;
};

std::string decodePath(std::string_view s) { return *base::percentDecode(s, {.keepBadEscapes = true}); }

ParsedUri parseUri(std::string_view uri) {
  ParsedUri out;
  size_t scheme = uri.find("://");
  std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t slash = rest.find_first_of("/?");
  out.authority = std::string(rest.substr(0, slash));
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t q = rest.find('?');
  out.path = decodePath(rest.substr(0, q));
  if (out.path.empty()) out.path = "/";
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return out;
}

SoupMessageHeaders* soupHeaders(const std::vector<PageHeader>& headers) {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& field : headers) soup_message_headers_append(h, field.name.c_str(), field.value.c_str());
  return h;
}

std::string headerValue(const std::vector<PageHeader>& headers, std::string_view name) {
  PageRequest probe;
  probe.headers = headers;
  return probe.header(name);
}

// Hands an answer to the web view; GTK thread only. Takes over the request's ref.
void finishRequest(WebKitURISchemeRequest* request, int status, const std::vector<PageHeader>& headers,
                   GInputStream* stream, gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), soup_status_get_phrase(status));
  std::string type = headerValue(headers, "Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The content type alone does not reach the page's headers; the full set does.
  webkit_uri_scheme_response_set_http_headers(response, soupHeaders(headers));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(request);
}

void finishFromMemory(WebKitURISchemeRequest* request, int status, const std::vector<PageHeader>& headers,
                      std::string_view body, bool copy) {
  GInputStream* stream =
      copy ? g_memory_input_stream_new_from_bytes(g_bytes_new(body.data(), body.size()))
           : g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  finishRequest(request, status, headers, stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
}

// Watches the writing end of a streamed answer: once the web view has closed the
// reading end, the page has gone and the request's context ends.
struct PipeWatch {
  int fd = -1;
  guint source = 0;
  base::Context context;
};

// The answer to one page request, filled on the worker thread.
class SchemeResponse final : public ResponseWriter {
 public:
  SchemeResponse(WebKitURISchemeRequest* request, base::Context context)
      : request_(request), context_(std::move(context)) {}

  void setHeader(std::string_view name, std::string value) override {
    if (committed_) return;
    for (auto& h : headers_) {
      if (base::equalFoldAscii(h.name, name)) {
        h.value = std::move(value);
        return;
      }
    }
    headers_.push_back({std::string(name), std::move(value)});
  }

  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  bool write(std::string_view bytes) override {
    if (broken_) return false;
    if (status_ == 0) status_ = 200;
    buffer_.append(bytes);
    return true;
  }

  bool canFlush() const override { return true; }

  bool flush() override {
    if (broken_) return false;
    if (status_ == 0) status_ = 200;
    if (!committed_) commitStreaming();
    return push();
  }

  // After the handler returns: a streamed answer ends, any other goes out whole.
  void finish() {
    if (status_ == 0) status_ = 200;
    if (!committed_) {
      committed_ = true;
      onMainThread([request = request_, status = status_, headers = headers_, body = std::move(buffer_)] {
        finishFromMemory(request, status, headers, body, true);
      });
      return;
    }
    // A stream whose pipe could not be made has been answered with an error already.
    if (watch_ == nullptr) return;
    push();
    onMainThread([watch = watch_] {
      if (watch->source != 0) g_source_remove(watch->source);
      ::close(watch->fd);
      delete watch;
    });
  }

 private:
  void commitStreaming() {
    committed_ = true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      broken_ = true;
      onMainThread([request = request_] {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "cannot stream the answer");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
      });
      return;
    }
    // Non-blocking, so a write can give up when the request ends while the page is not
    // reading.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    watch_ = new PipeWatch{fds[1], 0, context_};
    onMainThread([request = request_, status = status_, headers = headers_, readFd = fds[0], watch = watch_] {
      GInputStream* stream = g_unix_input_stream_new(readFd, TRUE);
      finishRequest(request, status, headers, stream, -1);
      g_object_unref(stream);
      watch->source = g_unix_fd_add(
          watch->fd, static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP),
          [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* w = static_cast<PipeWatch*>(data);
            w->source = 0;
            w->context.cancel();
            return G_SOURCE_REMOVE;
          },
          watch);
    });
  }

  // Writes what is buffered into the pipe; false once the page has gone.
  bool push() {
    if (broken_) return false;
    size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = ::write(watch_->fd, buffer_.data() + done, buffer_.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (context_.done()) break;
        pollfd p{watch_->fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      break;
    }
    bool ok = done == buffer_.size();
    buffer_.clear();
    if (!ok) {
      broken_ = true;
      context_.cancel();
    }
    return ok;
  }

  WebKitURISchemeRequest* request_;
  base::Context context_;
  int status_ = 0;
  std::vector<PageHeader> headers_;
  std::string buffer_;
  bool committed_ = false;
  bool broken_ = false;
  PipeWatch* watch_ = nullptr;
};

std::string readBody(GInputStream* body, std::optional<base::Error>& error) {
  std::string out;
  if (body == nullptr) return out;
  char buf[65536];
  for (;;) {
    GError* err = nullptr;
    gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &err);
    if (n < 0) {
      error = base::Error(err != nullptr ? err->message : "read failed");
      if (err != nullptr) g_error_free(err);
      break;
    }
    if (n == 0) break;
    size_t room = kMaxPageBody - std::min(kMaxPageBody, out.size());
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  return out;
}

void refuse(WebKitURISchemeRequest* request, int status, std::string_view message) {
  std::string body = "{\"error\":\"" + std::string(message) + "\"}\n";
  g_object_ref(request);
  finishFromMemory(request, status, {{"Content-Type", "application/json"}}, body, true);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto shell = *static_cast<std::shared_ptr<ShellState>*>(data);
  if (shell->closed || webkit_uri_scheme_request_get_web_view(request) != shell->view)
    return refuse(request, 403, "request does not come from the Ostrel window");

  ParsedUri uri = parseUri(webkit_uri_scheme_request_get_uri(request));
  const char* methodText = webkit_uri_scheme_request_get_http_method(request);
  std::string method = methodText != nullptr ? methodText : "GET";
  std::vector<PageHeader> headers;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<PageHeader>*>(out)->push_back({name, value});
        },
        &headers);
  }
  if (uri.authority != "app" || !isOwnPageRequest(headers))
    return refuse(request, 403, "request does not come from the Ostrel page");

  if (method == "GET") {
    std::string filePath = uri.path == "/" ? "/index.html" : uri.path;
    for (const EmbeddedFile& file : shell->files) {
      if (file.path != filePath) continue;
      std::string type(contentTypeForPath(file.path));
      std::vector<PageHeader> fileHeaders{{"Content-Type", type}, {"Cache-Control", "no-store"}};
      if (type.starts_with("text/html")) fileHeaders.push_back({"Content-Security-Policy", kPagePolicy});
      g_object_ref(request);
      return finishFromMemory(request, 200, fileHeaders, file.data, false);
    }
  }

  g_object_ref(request);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body != nullptr) g_object_ref(body);
  {
    std::lock_guard lock(shell->mu);
    ++shell->workers;
  }
  std::thread([shell, request, body, method = std::move(method), uri = std::move(uri),
               headers = std::move(headers)]() mutable {
    PageRequest page;
    page.method = std::move(method);
    page.path = std::move(uri.path);
    page.rawQuery = std::move(uri.query);
    page.headers = std::move(headers);
    page.body = readBody(body, page.bodyError);
    page.context = shell->context.withCancel();
    if (body != nullptr) onMainThread([body] { g_object_unref(body); });
    SchemeResponse response(request, page.context);
    shell->handler(response, page);
    response.finish();
    std::lock_guard lock(shell->mu);
    --shell->workers;
    shell->changed.notify_all();
  }).detach();
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (target != nullptr && isOwnPageDownload(target)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // Nothing but our own page may ever be shown in this window: a foreign page in
    // here could reach the handler, which speaks to the engine with our credentials.
    if (target == nullptr || !isOwnPageAddress(target)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A page that cannot load leaves the window empty; say why where standard error goes.
gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  base::logLine(std::string("page load failed: ") + (uri != nullptr ? uri : "") + ": " +
                (error != nullptr ? error->message : "unknown error"));
  return FALSE;
}

GtkWidget* onCreateWebView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The system's save dialog, over the window; nullopt when the person cancels.
std::optional<std::string> savePathFromDialog(GtkWidget* window, const std::string& suggestedName) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save export", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
  std::optional<std::string> path;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      path = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return path;
}

// A file the page saves: the person chooses where (or cancels), and WebKit writes it
// there. Nothing the page names decides the folder.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* shell = static_cast<ShellState*>(data);
  std::string name = suggested != nullptr && suggested[0] != '\0' ? suggested : "ostrel-export";
  std::optional<std::string> path =
      shell->chooseSavePath ? shell->chooseSavePath(name) : savePathFromDialog(shell->window, name);
  gchar* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The dialog has asked about a file that is there already.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), data);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                     if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
                       base::logLine(std::string("saving a file failed: ") + error->message);
                     }
                   }),
                   nullptr);
}

GList* iconList(const std::vector<std::string_view>& pngs) {
  GList* list = nullptr;
  for (std::string_view png : pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) list = g_list_append(list, g_object_ref(pixbuf));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  return list;
}

void paintWindowBackground(GtkWidget* window, Colour c) {
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: rgb(" + std::to_string(c.red) + "," + std::to_string(c.green) + "," +
                     std::to_string(c.blue) + "); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

base::Status runWindow(const WindowOptions& options) {
  // A streamed answer writes into a pipe whose reader may vanish with the page; that
  // must be an error on the write, not the end of the program.
  ::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the window: no display is available");

  auto shell = std::make_shared<ShellState>();
  shell->files.assign(options.files.begin(), options.files.end());
  shell->handler = options.handler;
  shell->chooseSavePath = options.chooseSavePath;

  WebKitWebsiteDataManager* data = nullptr;
  if (!options.userDataFolder.empty()) {
    std::string cache = options.userDataFolder + "/Cache";
    data = webkit_website_data_manager_new("base-data-directory", options.userDataFolder.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  WebKitWebContext* context =
      data != nullptr ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  std::string scheme(kPageScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure so the page gets what secure origins get; CORS-enabled so its own
  // requests count as same-origin (without it WebKit refuses every fetch of a
  // custom scheme). Registering it as local would make WebKit refuse those too.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), onSchemeRequest,
                                         new std::shared_ptr<ShellState>(shell),
                                         [](gpointer p) { delete static_cast<std::shared_ptr<ShellState>*>(p); });

  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), shell.get());
  shell->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  GdkRGBA background{options.background.red / 255.0, options.background.green / 255.0, options.background.blue / 255.0,
                     options.background.alpha / 255.0};
  webkit_web_view_set_background_color(shell->view, &background);
  // A dashboard gains nothing from GPU compositing, and without a usable GPU (a
  // virtual display, a remote session) the accelerated path leaves the view blank.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(shell->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(shell->view, "create", G_CALLBACK(onCreateWebView), nullptr);
  g_signal_connect(shell->view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);

  shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(shell->window), options.width, options.height);
  // What shows through the nearly transparent view background while the page loads.
  paintWindowBackground(shell->window, options.background);
  if (GList* icons = iconList(options.iconPngs)) {
    gtk_window_set_icon_list(GTK_WINDOW(shell->window), icons);
    g_list_free_full(icons, g_object_unref);
  }
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  g_signal_connect(shell->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<ShellState*>(data)->closed = true;
                     gtk_main_quit();
                   }),
                   shell.get());
  gtk_widget_show_all(shell->window);
  webkit_web_view_load_uri(shell->view, (std::string(kPageOrigin) + "/").c_str());

  base::Context::Registration closer;
  if (options.closeWhen) {
    std::weak_ptr<ShellState> weak = shell;
    closer = options.closeWhen->onCancel([weak] {
      onMainThread([weak] {
        auto s = weak.lock();
        if (s && !s->closed) gtk_widget_destroy(s->window);
      });
    });
  }

  gtk_main();

  // The window is gone: end every request still running and let them finish, while
  // the GTK thread keeps taking the answers they hand over.
  shell->context.cancel();
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::unique_lock lock(shell->mu);
    if (shell->workers == 0) break;
    shell->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(context);
  if (data != nullptr) g_object_unref(data);
  return {};
}

}  // namespace ostrel::desktop
