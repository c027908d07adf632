/*
 * Wraps one Xlib connection for the desktop window tests. The constructor opens the display and
 * the destructor closes it. The connection is stored as a void* and cast back through dpy in every
 * method, so Xlib types stay out of the header. waitForWindow polls for a window by title and
 * returns its id, which size, iconSizes and requestClose then take. Callers check valid() first,
 * because none of these methods checks the connection before using it.
 */
#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <thread>

namespace ostrel::testing {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Depth-first search starting at w. It tests w itself first, then each child in XQueryTree's
// order, and stops at the first hit. It returns 0 when nothing in the subtree matches.
Window findWindow(Display* d, Window w, const std::string& title) {
  // GDK also names its hidden client-leader window; only a shown window counts.
  char* name = nullptr;
  XWindowAttributes a;
  if (XFetchName(d, w, &name) && name != nullptr) {
    // The attributes are fetched only when the title already matches. A window with that title
    // that is unmapped or has an unmapped ancestor is not IsViewable, so the search goes on into
    // its children.
    bool match = title == name && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    // The `!found` condition ends the loop at the first child subtree that returns a nonzero
    // window.
    for (unsigned i = 0; i < count && !found; ++i) found = findWindow(d, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

}  // namespace

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {}

XDisplay::~XDisplay() {
  if (display_) XCloseDisplay(dpy(display_));
}

uint64_t XDisplay::waitForWindow(const std::string& title, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt searches the whole tree again from the root, then waits 100 ms. A window that
    // appears shortly before the deadline can therefore still be missed.
    if (Window w = findWindow(dpy(display_), DefaultRootWindow(dpy(display_)), title)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

std::pair<int, int> XDisplay::size(uint64_t window) {
  XWindowAttributes a;
  // If the window cannot be queried, for example because it is already destroyed, the result is
  // {0, 0}.
  if (!XGetWindowAttributes(dpy(display_), static_cast<Window>(window), &a)) return {0, 0};
  return {a.width, a.height};
}

std::vector<int> XDisplay::iconSizes(uint64_t window) {
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::vector<int> sizes;
  Display* d = dpy(display_);
  if (XGetWindowProperty(d, static_cast<Window>(window), XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 24, False,
                         XA_CARDINAL, &type, &format, &items, &after, &data) != Success ||
      data == nullptr)
    return sizes;
  // Format-32 properties arrive as longs: width, height, then width * height pixels.
  auto* values = reinterpret_cast<unsigned long*>(data);
  // The `at + 2 <= items` check makes sure both width and height can be read. Example: a 16×16
  // image followed by a 32×32 one gives items = (2+256)+(2+1024) = 1284. The loop reads at 0 and
  // then at 258, and the result is {16, 32}.
  for (unsigned long at = 0; at + 2 <= items;) {
    unsigned long width = values[at], height = values[at + 1];
    // The first non-square image ends the scan, so no images after it are reported.
    if (width != height) break;
    sizes.push_back(static_cast<int>(width));
    at += 2 + width * height;
  }
  XFree(data);
  return sizes;
}

void XDisplay::requestClose(uint64_t window) {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(window);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With no event mask, X delivers the event to the client that created the window. That client is
  // the application itself, as if a window manager had asked it to close.
  XSendEvent(d, static_cast<Window>(window), False, NoEventMask, &ev);
  // The request is flushed at once, because nothing after it would send the queued event.
  XFlush(d);
}

}  // namespace ostrel::testing
