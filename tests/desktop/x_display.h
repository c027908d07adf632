#pragma once
// The few things the window tests ask of the X display, kept apart because Xlib's
// macros (None, Status, Bool, ...) collide with everything else.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::testing {

class XDisplay {
 public:
  XDisplay();  // the display named by DISPLAY; valid() tells whether it opened
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  bool valid() const { return display_ != nullptr; }

  // A top-level window with this title, waiting for it to appear; 0 on time-out.
  uint64_t waitForWindow(const std::string& title, std::chrono::milliseconds limit);
  std::pair<int, int> size(uint64_t window);
  // The square sizes of the window's icon images, in the order the window lists them.
  std::vector<int> iconSizes(uint64_t window);
  // What a window manager sends when the user closes the window.
  void requestClose(uint64_t window);

 private:
  void* display_ = nullptr;
};

}  // namespace ostrel::testing
