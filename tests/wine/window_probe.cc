// Looks at the running frmMain from outside, as a test needs it: what each
// control shows, where it is, which one has the focus.
//
//   window_probe wait-window MS     waits until the window exists
//   window_probe state              prints key=value lines
//   window_probe wait-status TEXT MS  waits until Label3 contains TEXT
//   window_probe wait-gone MS       waits until the window is gone
//   window_probe tips               prints the tool tip texts of Label3 and
//                                   ProgressBar1, in UTF-8
//   window_probe set-text1 TEXT     replaces the text of Text1 with TEXT, in
//                                   which \uXXXX stands for that UTF-16 unit
//                                   (a lone surrogate too, which no keyboard
//                                   types)
//   window_probe wait-run MS        prints "ready", then waits until a run
//                                   starts (Command1 disabled) and ends
//                                   (enabled again); sends the window no
//                                   message meanwhile, so as not to slow it
//   window_probe watch-edit TEXT MS prints "ready"; once Label3 shows a file
//                                   entry (" : Unpacking "), prints
//                                   "unpacking", then watches Text1 until it
//                                   no longer reads TEXT, and prints where
//                                   the run stood: "before=STATUS<TAB>TIP",
//                                   the last state shown while Text1 still
//                                   read TEXT, and "after=STATUS<TAB>TIP",
//                                   one shown after Text1 changed (the
//                                   window shows its state once a frame:
//                                   the edit's event point lies between)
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
    {"Label1", 101}, {"Text1", 102},        {"Command1", 103},
    {"Label3", 104}, {"ProgressBar1", 105},
};

HWND Window() { return FindWindowA(kWindowClass, nullptr); }

std::string TextOf(HWND hwnd) {
  char text[4096] = {};
  DWORD_PTR length = 0;
  // The window's thread answers only between its event points; wait for it.
  SendMessageTimeoutA(hwnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                      SMTO_NORMAL, 10000, &length);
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
    std::printf("%s_rect=%ld,%ld,%ld,%ld\n", c.name, origin.x, origin.y, r.right - r.left,
                r.bottom - r.top);
    // Where a pointer must go to hit the control, in screen coordinates.
    std::printf("%s_center=%ld %ld\n", c.name, (r.left + r.right) / 2,
                (r.top + r.bottom) / 2);
    std::printf("%s_enabled=%d\n", c.name, IsWindowEnabled(control) ? 1 : 0);
    std::printf("%s_tabstop=%d\n", c.name,
                (GetWindowLongA(control, GWL_STYLE) & WS_TABSTOP) ? 1 : 0);
    if (c.id == 105) {
      DWORD_PTR pos = 0, high = 0;
      SendMessageTimeoutA(control, PBM_GETPOS, 0, 0, SMTO_NORMAL, 10000, &pos);
      SendMessageTimeoutA(control, PBM_GETRANGE, FALSE, 0, SMTO_NORMAL, 10000, &high);
      std::printf("progress=%lu/%lu\n", static_cast<unsigned long>(pos),
                  static_cast<unsigned long>(high));
    } else {
      std::printf("%s=%s\n", c.name, TextOf(control).c_str());
    }
  }
  std::printf("focus=%s\n", focus.c_str());
  return 0;
}

// The window's tool tip control: a popup of the common controls' class
// that the window owns.
HWND ToolTipOf(HWND window) {
  struct Search {
    HWND owner;
    HWND found;
  } search = {window, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        char name[64] = {};
        GetClassNameA(hwnd, name, sizeof name);
        if (GetWindow(hwnd, GW_OWNER) == s->owner &&
            std::string(name) == TOOLTIPS_CLASSA) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string Utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
  text.resize(static_cast<size_t>(n - 1));
  return text;
}

// The text of the tool of `control`, read from the window's process: the
// tool tip writes it to memory there, so the request and the buffer are
// placed in that process.
std::string ToolText(HWND window, HWND tooltip, HWND control) {
  constexpr size_t kChars = 4096;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  HANDLE process =
      OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (process == nullptr) return "(cannot open the process)";
  const size_t size = sizeof(TOOLINFOW) + kChars * sizeof(wchar_t);
  auto* remote = static_cast<char*>(
      VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE));
  std::string text = "(cannot read)";
  if (remote != nullptr) {
    TOOLINFOW tool = {};
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.hwnd = window;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = reinterpret_cast<wchar_t*>(remote + sizeof(TOOLINFOW));
    static wchar_t buffer[kChars + 1];
    buffer[0] = L'\0';
    DWORD_PTR result = 0;
    if (WriteProcessMemory(process, remote, &tool, sizeof tool, nullptr) &&
        WriteProcessMemory(process, remote + sizeof(TOOLINFOW), buffer, sizeof(wchar_t),
                           nullptr) &&
        SendMessageTimeoutW(tooltip, TTM_GETTEXTW, kChars,
                            reinterpret_cast<LPARAM>(remote), SMTO_NORMAL, 10000,
                            &result) &&
        ReadProcessMemory(process, remote + sizeof(TOOLINFOW), buffer,
                          kChars * sizeof(wchar_t), nullptr)) {
      buffer[kChars] = L'\0';
      text = Utf8(buffer);
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  }
  CloseHandle(process);
  return text;
}

int PrintTips(HWND window) {
  HWND tooltip = ToolTipOf(window);
  if (tooltip == nullptr) {
    std::fprintf(stderr, "window_probe: no tool tip window\n");
    return 1;
  }
  std::printf("Label3_tip=%s\n",
              ToolText(window, tooltip, GetDlgItem(window, 104)).c_str());
  std::printf("ProgressBar1_tip=%s\n",
              ToolText(window, tooltip, GetDlgItem(window, 105)).c_str());
  return 0;
}

// TEXT with each \uXXXX read as that UTF-16 unit, the rest as ANSI.
std::wstring Unescaped(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\u") == 0 && i + 6 <= text.size()) {
      out += static_cast<wchar_t>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
      i += 5;
    } else {
      out += static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    }
  }
  return out;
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
  if ((command == "tips" && argc == 2) || (command == "set-text1" && argc == 3)) {
    HWND w = Window();
    if (w == nullptr) {
      std::fprintf(stderr, "window_probe: no window\n");
      return 1;
    }
    if (command == "tips") return PrintTips(w);
    const std::wstring text = Unescaped(argv[2]);
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(GetDlgItem(w, 102), WM_SETTEXT, 0,
                               reinterpret_cast<LPARAM>(text.c_str()), SMTO_NORMAL, 10000,
                               &result) != 0
               ? 0
               : 1;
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
  if (command == "watch-edit" && argc == 4) {
    const std::string old_text = argv[2];
    const int ms = std::atoi(argv[3]);
    HWND w = Window();
    HWND tooltip = w ? ToolTipOf(w) : nullptr;
    if (tooltip == nullptr) {
      std::fprintf(stderr, "window_probe: no window or no tool tip\n");
      return 1;
    }
    HWND text1 = GetDlgItem(w, 102), command1 = GetDlgItem(w, 103),
         label3 = GetDlgItem(w, 104), bar = GetDlgItem(w, 105);
    std::printf("ready\n");
    std::fflush(stdout);
    const DWORD start = GetTickCount();
    auto timed_out = [&] { return GetTickCount() - start > static_cast<DWORD>(ms); };
    while (TextOf(label3).find(" : Unpacking ") == std::string::npos) {
      if (timed_out()) return 1;
      Sleep(1);
    }
    std::printf("unpacking\n");
    std::fflush(stdout);
    // The tool tip is read before Text1: a state read so is one shown at or
    // before the event point at which Text1 was read.
    std::string status, tip;
    for (;;) {
      if (timed_out()) return 1;
      const std::string shown_tip = ToolText(w, tooltip, bar);
      const std::string shown_status = TextOf(label3);
      if (TextOf(text1) != old_text) break;
      status = shown_status;
      tip = shown_tip;
    }
    std::printf("before=%s\t%s\n", status.c_str(), tip.c_str());
    // The first change seen may still be of a frame shown before the edit;
    // the second is of one shown after it (or the run has ended).
    std::string seen = tip;
    for (int changes = 0; changes < 2;) {
      if (timed_out()) return 1;
      tip = ToolText(w, tooltip, bar);
      status = TextOf(label3);
      if (tip != seen) {
        seen = tip;
        ++changes;
      }
      if (IsWindowEnabled(command1)) break;
    }
    std::printf("after=%s\t%s\n", status.c_str(), tip.c_str());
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
  std::fprintf(
      stderr,
      "usage: window_probe wait-window MS | state | "
      "wait-status TEXT MS | wait-gone MS | tips | set-text1 TEXT | wait-run MS | "
      "watch-edit TEXT MS\n");
  return 2;
}
