// Looks at the running frmMain from outside, as a test needs it: what each
// control shows, where it is, which one has the focus.
//
//   window_probe wait-window MS     waits until the window exists
//   window_probe state              prints key=value lines
//   window_probe wait-status TEXT MS  waits until Label3 contains TEXT
//   window_probe wait-gone MS       waits until the window is gone
//   window_probe wait-run MS        prints "ready", then waits until a run
//                                   starts (Command1 disabled) and ends
//                                   (enabled again); sends the window no
//                                   message meanwhile, so as not to slow it
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kWindowClass[] = "QuarlexFrmMain";

struct Control {
  const char* name;
  int id;
};
constexpr Control kControls[] = {
    {"Label1", 101}, {"Text1", 102}, {"Command1", 103},
    {"Label3", 104}, {"ProgressBar1", 105},
};

HWND Window() { return FindWindowA(kWindowClass, nullptr); }

std::string TextOf(HWND hwnd) {
  char text[4096] = {};
  DWORD_PTR length = 0;
  // The window's thread answers only between its event points; wait for it.
  SendMessageTimeoutA(hwnd, WM_GETTEXT, sizeof text,
                      reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 10000,
                      &length);
  return std::string(text, static_cast<size_t>(length));
}

bool WaitFor(bool (*ready)(const char*), const char* arg, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (ready(arg)) return true;
    Sleep(20);
  }
  return false;
}

int PrintState(HWND window) {
  std::printf("caption=%s\n", TextOf(window).c_str());
  RECT client;
  GetClientRect(window, &client);
  std::printf("client=%ldx%ld\n", client.right, client.bottom);
  const LONG style = GetWindowLongA(window, GWL_STYLE);
  std::printf("sizable=%d\n", (style & WS_THICKFRAME) ? 1 : 0);
  std::printf("maximizable=%d\n", (style & WS_MAXIMIZEBOX) ? 1 : 0);
  std::printf("menu=%d\n", GetMenu(window) != nullptr ? 1 : 0);

  GUITHREADINFO gui = {};
  gui.cbSize = sizeof gui;
  GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &gui);
  std::string focus = "none";
  for (const Control& c : kControls) {
    HWND control = GetDlgItem(window, c.id);
    if (control == nullptr) {
      std::printf("%s=missing\n", c.name);
      continue;
    }
    if (control == gui.hwndFocus) focus = c.name;
    RECT r;
    GetWindowRect(control, &r);
    POINT origin = {r.left, r.top};
    ScreenToClient(window, &origin);
    std::printf("%s_rect=%ld,%ld,%ld,%ld\n", c.name, origin.x, origin.y,
                r.right - r.left, r.bottom - r.top);
    // Where a pointer must go to hit the control, in screen coordinates.
    std::printf("%s_center=%ld %ld\n", c.name, (r.left + r.right) / 2,
                (r.top + r.bottom) / 2);
    std::printf("%s_enabled=%d\n", c.name, IsWindowEnabled(control) ? 1 : 0);
    std::printf("%s_tabstop=%d\n", c.name,
                (GetWindowLongA(control, GWL_STYLE) & WS_TABSTOP) ? 1 : 0);
    if (c.id == 105) {
      DWORD_PTR pos = 0, high = 0;
      SendMessageTimeoutA(control, PBM_GETPOS, 0, 0, SMTO_NORMAL, 10000, &pos);
      SendMessageTimeoutA(control, PBM_GETRANGE, FALSE, 0, SMTO_NORMAL, 10000,
                          &high);
      std::printf("progress=%lu/%lu\n", static_cast<unsigned long>(pos),
                  static_cast<unsigned long>(high));
    } else {
      std::printf("%s=%s\n", c.name, TextOf(control).c_str());
    }
  }
  std::printf("focus=%s\n", focus.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "wait-window" && argc == 3) {
    return WaitFor([](const char*) { return Window() != nullptr; }, nullptr,
                   std::atoi(argv[2]))
               ? 0
               : 1;
  }
  if (command == "wait-gone" && argc == 3) {
    return WaitFor([](const char*) { return Window() == nullptr; }, nullptr,
                   std::atoi(argv[2]))
               ? 0
               : 1;
  }
  if (command == "wait-status" && argc == 4) {
    const bool seen = WaitFor(
        [](const char* text) {
          HWND w = Window();
          return w != nullptr &&
                 TextOf(GetDlgItem(w, 104)).find(text) != std::string::npos;
        },
        argv[2], std::atoi(argv[3]));
    if (!seen) {
      HWND w = Window();
      std::fprintf(stderr, "status is '%s'\n",
                   w ? TextOf(GetDlgItem(w, 104)).c_str() : "(no window)");
    }
    return seen ? 0 : 1;
  }
  if (command == "wait-run" && argc == 3) {
    std::printf("ready\n");
    std::fflush(stdout);
    const int ms = std::atoi(argv[2]);
    auto command1_enabled = [](bool enabled) {
      HWND w = Window();
      HWND button = w ? GetDlgItem(w, 103) : nullptr;
      return button != nullptr && (IsWindowEnabled(button) != FALSE) == enabled;
    };
    for (int waited = 0; !command1_enabled(false); waited += 1) {
      if (waited > ms) return 1;
      Sleep(1);
    }
    for (int waited = 0; !command1_enabled(true); waited += 5) {
      if (waited > ms) return 1;
      Sleep(5);
    }
    return 0;
  }
  if (command == "state") {
    HWND w = Window();
    if (w == nullptr) {
      std::fprintf(stderr, "window_probe: no window\n");
      return 1;
    }
    return PrintState(w);
  }
  std::fprintf(stderr,
               "usage: window_probe wait-window MS | state | "
               "wait-status TEXT MS | wait-gone MS | wait-run MS\n");
  return 2;
}
