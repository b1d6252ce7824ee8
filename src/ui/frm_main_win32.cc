// frmMain as a plain Win32 window with the common controls.
//
// The window and its controls are Unicode windows: Text1 holds UTF-16, which
// reaches the program as UTF-8, the text the file services take for a path,
// so a directory outside the ANSI code page can be typed (a text no UTF-8
// can carry, one with a lone surrogate, is refused). The
// unpacking run happens inside the click on Command1, on this thread; it lets
// the window run through PumpEvents, which drains the message queue and
// returns.
#include <windows.h>
// windows.h first: commctrl.h relies on its types.
#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "platform/utf16.h"
#include "ui/frm_main.h"
#include "ui/unpack_button.h"
#include "unpack/window_ops.h"

namespace quarlex {
namespace {

// Control identifiers; also how a test looks the controls up from outside.
// None of them is IDOK or IDCANCEL, so the keys the dialog manager maps to
// those press nothing.
enum ControlId : int {
  kLabel1Id = 101,
  kText1Id = 102,
  kCommand1Id = 103,
  kLabel3Id = 104,
  kProgressBar1Id = 105,
};

constexpr wchar_t kWindowClass[] = L"QuarlexFrmMain";

// ProgressBar1's 0..1 fraction on the control's integer range.
constexpr int kProgressSteps = 10000;

// A fixed-size window: a caption with close and minimise, no sizing border,
// no maximise box.
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;

// Program text (UTF-8) for a control; bytes that are not UTF-8 show as
// U+FFFD.
std::wstring Wide(std::string_view utf8) { return Utf16FromUtf8Replacing(utf8); }

int ScreenDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

class FrmMain : public WindowOps {
 public:
  FrmMain(FileServices& files, NameConverter& names) : unpack_(*this, files, names) {}
  FrmMain(const FrmMain&) = delete;
  FrmMain& operator=(const FrmMain&) = delete;
  ~FrmMain() override {
    if (font_ != nullptr) DeleteObject(font_);
  }

  // Creates and shows the window; false when the system refused.
  bool Create(HINSTANCE instance) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &FrmMain::WndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return false;
    }

    dpi_ = ScreenDpi();
    const int width = Px(frm_main::kClientWidthTwips);
    const int height = Px(frm_main::kClientHeightTwips);
    RECT frame = {0, 0, width, height};
    AdjustWindowRectEx(&frame, kWindowStyle, FALSE, kWindowExStyle);
    const std::wstring caption = Wide(frm_main::kCaption);
    hwnd_ = CreateWindowExW(kWindowExStyle, kWindowClass, caption.c_str(), kWindowStyle,
                            CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                            frame.bottom - frame.top, nullptr, nullptr, instance, this);
    if (hwnd_ == nullptr) return false;

    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
      font_ = CreateFontIndirectW(&metrics.lfMessageFont);
    }

    // Creation order is the tab order: Text1 first, then the rest as the
    // layout lists them. Only Text1 and Command1 take the focus.
    text1_ =
        AddControl(WS_EX_CLIENTEDGE, L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL | ES_LEFT,
                   kText1Id, frm_main::kText1);
    label1_ = AddControl(0, L"STATIC", std::string(frm_main::kLabel1Text),
                         SS_LEFT | SS_NOPREFIX, kLabel1Id, frm_main::kLabel1);
    command1_ = AddControl(0, L"BUTTON", std::string(frm_main::kCommand1Caption),
                           WS_TABSTOP | BS_PUSHBUTTON, kCommand1Id, frm_main::kCommand1);
    // SS_NOTIFY: a static control is otherwise transparent to the pointer,
    // and its tool tip would never show.
    label3_ = AddControl(0, L"STATIC", std::string(frm_main::kLabel3Text),
                         SS_LEFT | SS_NOPREFIX | SS_LEFTNOWORDWRAP | SS_NOTIFY, kLabel3Id,
                         frm_main::kLabel3);
    progress_ = AddControl(0, PROGRESS_CLASSW, "", PBS_SMOOTH, kProgressBar1Id,
                           frm_main::kProgressBar1);
    if (text1_ == nullptr || label1_ == nullptr || command1_ == nullptr ||
        label3_ == nullptr || progress_ == nullptr) {
      return false;
    }
    SendMessageW(progress_, PBM_SETRANGE32, 0, kProgressSteps);
    SendMessageW(progress_, PBM_SETPOS, 0, 0);
    CreateToolTip(instance);

    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    focus_ = text1_;
    SetFocus(text1_);
    return true;
  }

  // The program's event loop; returns when the window is gone.
  int Run() {
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
      if (got == -1) return 1;
      Dispatch(msg);
    }
    return static_cast<int>(msg.wParam);
  }

  // WindowOps.

  // A lone surrogate is kept in the form UTF-8 forbids, never made U+FFFD:
  // a path holding it is then refused by the file services (it is not
  // UTF-8) instead of naming some other file, with U+FFFD where the
  // surrogate was, that may well exist.
  std::string Text1Text() override { return Utf8FromUtf16(Text1Wide()); }

  void SetText1Text(std::string_view text) override {
    SetWindowTextW(text1_, Wide(text).c_str());
  }

  // The status line, the bar and its tool tip change once per file entry.
  // Each change makes the control repaint, which under Wine costs more than
  // a small file's whole unpacking; the values are kept here and handed to
  // the controls at most once a frame while a run goes on (ShowPending, from
  // PumpEvents), and when the run ends.
  void SetStatus(std::string_view text) override {
    pending_status_ = Wide(text);
    status_pending_ = true;
    if (!status_tip_text_.empty()) SetStatusToolTip("");
  }

  // Set at once: it changes only when a command ends or a status replaces it.
  void SetStatusToolTip(std::string_view text) override {
    status_tip_text_ = Wide(text);
    UpdateToolText(label3_, status_tip_text_);
  }

  void SetProgress(float fraction) override {
    const float clamped = std::clamp(fraction, 0.0f, 1.0f);
    pending_position_ = std::isnan(fraction)
                            ? 0
                            : static_cast<int>(std::lround(clamped * kProgressSteps));
  }

  void SetProgressToolTip(std::string_view text) override {
    if (tooltip_ == nullptr) return;
    pending_tooltip_ = Wide(text);
    tooltip_pending_ = true;
  }

  void SetCommandCaption(std::string_view caption) override {
    SetWindowTextW(command1_, Wide(caption).c_str());
  }

  void SetCommandEnabled(bool enabled) override {
    // Disabling the control that has the focus would leave the keyboard
    // nowhere; hand it to Text1 first.
    if (!enabled && GetFocus() == command1_) SetFocus(text1_);
    EnableWindow(command1_, enabled ? TRUE : FALSE);
  }

  bool PumpEvents() override {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_shown_ >= kFrameInterval) {
      ShowPending();
      last_shown_ = now;
    }
    MSG msg;
    while (!close_requested_ && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Not ours to consume: the event loop must still see it.
        PostQuitMessage(static_cast<int>(msg.wParam));
        close_requested_ = true;
        break;
      }
      Dispatch(msg);
    }
    return !close_requested_;
  }

 private:
  int Px(int twips) const { return frm_main::TwipsToPixels(twips, dpi_); }

  HWND AddControl(DWORD ex_style, const wchar_t* window_class, const std::string& text,
                  DWORD style, int id, const frm_main::ControlLayout& layout) {
    HWND control = CreateWindowExW(
        ex_style, window_class, Wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0,
        Px(layout.top_twips), Px(frm_main::kClientWidthTwips), Px(layout.height_twips),
        hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
        reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd_, GWLP_HINSTANCE)), nullptr);
    if (control != nullptr && font_ != nullptr) {
      SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    }
    return control;
  }

  std::wstring Text1Wide() const {
    const int length = GetWindowTextLengthW(text1_);
    std::wstring text(static_cast<size_t>(std::max(length, 0)) + 1, L'\0');
    const int got = GetWindowTextW(text1_, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
  }

  // The tool of `control` in the one tool tip window.
  TOOLINFOW ToolInfo(HWND control) const {
    TOOLINFOW tool = {};
    // The size every comctl32 version accepts.
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = hwnd_;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    return tool;
  }

  // `text` must live until the next update: the tool tip may read it.
  void UpdateToolText(HWND control, std::wstring& text) {
    if (tooltip_ == nullptr) return;
    TOOLINFOW tool = ToolInfo(control);
    tool.lpszText = text.data();
    SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }

  // One tool tip window with a tool for ProgressBar1 and one for Label3,
  // both without text until the command sets one.
  void CreateToolTip(HINSTANCE instance) {
    tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                               WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_,
                               nullptr, instance, nullptr);
    if (tooltip_ == nullptr) return;
    // Failure reasons are long: wrap them at the window's width.
    SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0, Px(frm_main::kClientWidthTwips));
    for (auto [control, text] :
         {std::pair{progress_, &tooltip_text_}, std::pair{label3_, &status_tip_text_}}) {
      TOOLINFOW tool = ToolInfo(control);
      tool.lpszText = text->data();
      SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
  }

  // One queued message: Enter and Escape are swallowed so that they press
  // nothing, Tab moves the focus, everything else goes to its window.
  void Dispatch(MSG& msg) {
    if (IsDialogKey(msg)) return;
    if (hwnd_ != nullptr && IsDialogMessageW(hwnd_, &msg)) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  bool IsDialogKey(const MSG& msg) const {
    if (msg.message != WM_KEYDOWN && msg.message != WM_KEYUP && msg.message != WM_CHAR) {
      return false;
    }
    if (msg.wParam != VK_RETURN && msg.wParam != VK_ESCAPE) return false;
    return msg.hwnd == hwnd_ || (hwnd_ != nullptr && IsChild(hwnd_, msg.hwnd));
  }

  void OnCommand1Click() {
    if (unpack_.running()) return;
    // A text no path of the program's can spell is refused before the
    // command reads it. (One typed during a run reaches the file services
    // as text that is not UTF-8, and the run fails there.)
    const std::wstring typed = Text1Wide();
    if (const size_t at = LoneSurrogateAt(typed); at != 0) {
      SetStatus("path refused: character " + std::to_string(at) +
                " is a lone UTF-16 surrogate");
      SetStatusToolTip("read Text1: it holds a lone UTF-16 surrogate (character " +
                       std::to_string(at) +
                       "), which no path of this program (in UTF-8) can carry");
      ShowPending();
      return;
    }
    // A close during the run waited for it to end.
    const bool ended = unpack_.Click();
    ShowPending();
    if (ended && close_requested_) DestroyWindow(hwnd_);
  }

  void OnClose() {
    if (!unpack_.running()) {
      DestroyWindow(hwnd_);
      return;
    }
    // The run is inside a click handler further up this thread's stack:
    // hide now, stop it at its next event point, destroy once it returned.
    close_requested_ = true;
    ShowWindow(hwnd_, SW_HIDE);
  }

  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_COMMAND:
        if (LOWORD(wparam) == kCommand1Id && HIWORD(wparam) == BN_CLICKED) {
          OnCommand1Click();
        }
        return 0;
      case WM_ACTIVATE:
        // Give the focus back to the control that had it.
        if (LOWORD(wparam) == WA_INACTIVE) {
          HWND focus = GetFocus();
          if (focus != nullptr && IsChild(hwnd_, focus)) focus_ = focus;
        }
        break;
      case WM_SETFOCUS:
        if (focus_ != nullptr && IsWindowEnabled(focus_)) {
          SetFocus(focus_);
        } else if (text1_ != nullptr) {
          SetFocus(text1_);
        }
        return 0;
      case WM_CLOSE:
        OnClose();
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        hwnd_ = nullptr;
        break;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      auto* self = static_cast<FrmMain*>(create->lpCreateParams);
      self->hwnd_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<FrmMain*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->HandleMessage(message, wparam, lparam);
  }

  UnpackButton unpack_;
  int dpi_ = 96;
  HFONT font_ = nullptr;
  HWND hwnd_ = nullptr;
  HWND label1_ = nullptr;
  HWND text1_ = nullptr;
  HWND command1_ = nullptr;
  HWND label3_ = nullptr;
  HWND progress_ = nullptr;
  HWND tooltip_ = nullptr;
  HWND focus_ = nullptr;          // the control to refocus when the window is active
  std::wstring tooltip_text_;     // ProgressBar1's tool tip
  std::wstring status_tip_text_;  // Label3's tool tip
  bool close_requested_ = false;

  // What the run set and the controls do not show yet.
  void ShowPending() {
    if (status_pending_) {
      SetWindowTextW(label3_, pending_status_.c_str());
      status_pending_ = false;
    }
    if (pending_position_ >= 0 && pending_position_ != shown_position_) {
      SendMessageW(progress_, PBM_SETPOS, static_cast<WPARAM>(pending_position_), 0);
      shown_position_ = pending_position_;
    }
    if (tooltip_pending_) {
      tooltip_text_ = pending_tooltip_;
      UpdateToolText(progress_, tooltip_text_);
      tooltip_pending_ = false;
    }
  }
  static constexpr std::chrono::milliseconds kFrameInterval{16};
  std::chrono::steady_clock::time_point last_shown_{};
  std::wstring pending_status_;
  bool status_pending_ = false;
  int pending_position_ = -1;
  int shown_position_ = 0;
  std::wstring pending_tooltip_;
  bool tooltip_pending_ = false;
};

}  // namespace

int RunMainWindow(FileServices& files, NameConverter& names, int /*argc*/,
                  char** /*argv*/) {
  // Sizes are computed from the real screen DPI, so the system must not
  // scale the window a second time.
  SetProcessDPIAware();
  INITCOMMONCONTROLSEX controls = {};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_PROGRESS_CLASS | ICC_BAR_CLASSES;
  InitCommonControlsEx(&controls);

  FrmMain window(files, names);
  if (!window.Create(GetModuleHandleW(nullptr))) {
    MessageBoxW(nullptr, L"The window could not be created.",
                Wide(frm_main::kCaption).c_str(), MB_ICONERROR | MB_OK);
    return 1;
  }
  return window.Run();
}

}  // namespace quarlex
