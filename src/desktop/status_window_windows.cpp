/*
 * Runs the Windows status window. runStatusWindow registers a class, creates the window with a
 * Window record as its creation parameter, and pumps messages until WM_DESTROY posts quit.
 * windowProc keeps that record in GWLP_USERDATA from WM_NCCREATE on; WM_CREATE builds the four
 * controls, lays them out and starts the first supervision worker. A worker calls start or
 * restartEngine on its own thread and posts kWorkDone with a heap Outcome, which the window thread
 * takes over, shows and frees. busy and the disabled Restart button keep a second worker from
 * starting meanwhile, and layout and font follow the window's DPI.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <objbase.h>

#include <mutex>
#include <thread>

#include "base/utf16.h"
#include "desktop/status_window.h"

namespace ostrel::desktop {

namespace {

// Registration and CreateWindowExW must use the same class name, so both read it from here.
constexpr wchar_t kClassName[] = L"OstrelStatusWindow";
// Control ids: layout, setState and the font loop find controls by them, and WM_COMMAND matches
// LOWORD(wParam) against the button ids.
constexpr int kStateText = 100;
constexpr int kOpenButton = 101;
constexpr int kRestartButton = 102;
constexpr int kQuitButton = 103;
// A worker has finished; lParam is its Outcome, which the window then owns.
constexpr UINT kWorkDone = WM_APP + 1;

// Carried from a worker to the window thread: restart picks the wording of the error box, and
// state replaces the status text whether or not the work succeeded.
struct Outcome {
  bool restart = false;
  std::string error{};  // empty: it worked
  std::string state{};
};

// Lives on runStatusWindow's stack for the whole message loop, and windowProc reaches it through
// GWLP_USERDATA. font is the one font handle the controls use, replaced by each layout and deleted
// on WM_DESTROY; busy is true from a worker's start until its kWorkDone is handled.
struct Window {
  std::shared_ptr<DashboardLauncher> launcher{};
  HWND hwnd = nullptr;
  HFONT font = nullptr;
  bool busy = false;
};

void setState(Window& w, const std::string& text) {
  SetDlgItemTextW(w.hwnd, kStateText, base::wideFromUtf8(text).c_str());
}

void showError(HWND owner, const std::string& message) {
  MessageBoxW(owner, base::wideFromUtf8(message).c_str(), L"Ostrel", MB_OK | MB_ICONERROR);
}

// Supervision waits for the engine for seconds, so it never runs on the window's
// thread; the launcher outlives the worker because the worker holds it too.
void runWorker(Window& w, bool restart) {
  // Set before the thread starts, so a Restart click while this worker runs is ignored by the
  // WM_COMMAND case.
  w.busy = true;
  EnableWindow(GetDlgItem(w.hwnd, kRestartButton), FALSE);
  setState(w, restart ? "Restarting the engine\u2026" : "Starting the engine\u2026");
  std::thread([launcher = w.launcher, hwnd = w.hwnd, restart] {
    // The shell's browser start may use COM on this thread.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // Handed to the window thread through lParam, which then owns it.
    auto* outcome = new Outcome{.restart = restart};
    auto done =
        restart ? launcher->restartEngine(base::Context::background()) : launcher->start(base::Context::background());
    if (!done) outcome->error = done.error().message();
    outcome->state = launcher->stateText();
    // When the post fails, for example because the window has been destroyed, no one else will
    // free the Outcome, so it is deleted here.
    if (!PostMessageW(hwnd, kWorkDone, 0, reinterpret_cast<LPARAM>(outcome))) delete outcome;
    // Paired only with a successful CoInitializeEx; S_FALSE also counts as success and needs the
    // matching CoUninitialize.
    if (SUCCEEDED(com)) CoUninitialize();
  }).detach();
}

// Returns a new font the caller must delete: the system message font scaled from system DPI to
// dpi, so lfHeight -12 at 96 becomes MulDiv(-12, 144, 96) = -18 at 144.
HFONT messageFont(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) return nullptr;
  // The system's metrics are for its own DPI; this window may be on another monitor.
  UINT systemDpi = GetDpiForSystem();
  if (systemDpi != 0 && systemDpi != dpi)
    metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, dpi, systemDpi);
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

void layout(Window& w) {
  UINT dpi = GetDpiForWindow(w.hwnd);
  // Converts 96-DPI layout units to pixels; at 120 DPI px(16) is 20 and px(408) is 510, and a DPI
  // of 0 is treated as 96.
  auto px = [dpi](int v) { return MulDiv(v, dpi == 0 ? 96 : static_cast<int>(dpi), 96); };
  MoveWindow(GetDlgItem(w.hwnd, kStateText), px(16), px(16), px(408), px(56), TRUE);
  MoveWindow(GetDlgItem(w.hwnd, kOpenButton), px(16), px(84), px(136), px(30), TRUE);
  MoveWindow(GetDlgItem(w.hwnd, kRestartButton), px(160), px(84), px(136), px(30), TRUE);
  MoveWindow(GetDlgItem(w.hwnd, kQuitButton), px(304), px(84), px(120), px(30), TRUE);
  HFONT font = messageFont(dpi == 0 ? 96 : dpi);
  // Fonts are swapped only when a new one was made, and the old one is deleted after every control
  // has the new one.
  if (font != nullptr) {
    for (int id : {kStateText, kOpenButton, kRestartButton, kQuitButton})
      SendDlgItemMessageW(w.hwnd, id, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (w.font != nullptr) DeleteObject(w.font);
    w.font = font;
  }
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until WM_NCCREATE stores it below; each case that reads w handles a message that comes
  // after creation.
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      w = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      w->hwnd = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
      // break rather than return, so DefWindowProcW still handles WM_NCCREATE and creation goes
      // on.
      break;
    }
    case WM_CREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      // Controls are created at zero size; layout, called right after, positions them.
      auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
        CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, hwnd,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), create->hInstance, nullptr);
      };
      child(L"STATIC", L"", SS_LEFT, kStateText);
      child(L"BUTTON", L"Open dashboard", WS_TABSTOP | BS_DEFPUSHBUTTON, kOpenButton);
      child(L"BUTTON", L"Restart engine", WS_TABSTOP | BS_PUSHBUTTON, kRestartButton);
      child(L"BUTTON", L"Quit", WS_TABSTOP | BS_PUSHBUTTON, kQuitButton);
      layout(*w);
      runWorker(*w, false);
      return 0;
    }
    // Moves to the system's suggested rectangle for the new monitor, then lays out again so sizes
    // and font match the new DPI.
    case WM_DPICHANGED: {
      auto* suggested = reinterpret_cast<RECT*>(lParam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      layout(*w);
      return 0;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        // Runs on the window thread and does not check busy; a failure is shown in a box.
        case kOpenButton:
          if (auto opened = w->launcher->openDashboard(); !opened) showError(hwnd, opened.error().message());
          return 0;
        case kRestartButton:
          if (!w->busy) runWorker(*w, true);
          return 0;
        case kQuitButton:
          // Destroying the window leads to WM_DESTROY and the end of the loop; a detached worker
          // still running keeps the launcher alive through its own shared_ptr.
          DestroyWindow(hwnd);
          return 0;
      }
      break;
    case kWorkDone: {
      // Taking ownership here frees the worker's Outcome on every path out of this case.
      std::unique_ptr<Outcome> outcome(reinterpret_cast<Outcome*>(lParam));
      w->busy = false;
      EnableWindow(GetDlgItem(hwnd, kRestartButton), TRUE);
      setState(*w, outcome->state);
      if (!outcome->error.empty())
        showError(hwnd,
                  (outcome->restart ? "The engine could not be restarted: " : "The engine could not be started: ") +
                      outcome->error);
      return 0;
    }
    case WM_DESTROY:
      if (w->font != nullptr) DeleteObject(w->font);
      w->font = nullptr;
      // The 0 ends GetMessageW's loop and becomes runStatusWindow's return value.
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

void showStartError(const std::string& message) { showError(nullptr, message); }

int runStatusWindow(std::shared_ptr<DashboardLauncher> launcher) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = windowProc;
  cls.hInstance = instance;
  cls.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  cls.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                              GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Win32 takes a system colour index plus one as a brush, since 0 would mean no brush.
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  cls.lpszClassName = kClassName;
  if (RegisterClassExW(&cls) == 0) {
    showStartError("Ostrel could not open its window.");
    return 1;
  }

  Window w;
  w.launcher = std::move(launcher);
  UINT dpi = GetDpiForSystem();
  // A 440 by 130 client area at 96 DPI, scaled: 660 by 195 at 144 DPI; AdjustWindowRectExForDpi
  // then grows it to the outer frame for this style.
  RECT frame{0, 0, MulDiv(440, static_cast<int>(dpi), 96), MulDiv(130, static_cast<int>(dpi), 96)};
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
  // &w becomes lpCreateParams, read back in WM_NCCREATE; w stays alive until this function returns
  // after the loop.
  HWND hwnd = CreateWindowExW(0, kClassName, L"Ostrel", style, CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                              frame.bottom - frame.top, nullptr, nullptr, instance, &w);
  if (hwnd == nullptr) {
    showStartError("Ostrel could not open its window.");
    return 1;
  }
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);

  MSG msg;
  // GetMessageW returns -1 on error, so > 0 ends the loop on both WM_QUIT and failure.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Lets Tab move between the buttons and Enter press the default Open button.
    if (IsDialogMessageW(hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace ostrel::desktop
