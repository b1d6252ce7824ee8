// frmMain on Linux and other X11 systems, with FLTK 1.3.
//
// The window is the WindowOps of the Unpack command: a click on Command1 runs
// the whole command inside the button's callback, on the window's thread,
// and the command lets window events through only at its PumpEvents points.
//
// Closing the window while a command runs hides the window at once and makes
// the next PumpEvents return false, so the archive's run ends there on its
// failure path (before that entry's file is touched); the command then stops,
// the callback returns and the event loop ends with no window left.
#include "ui/frm_main.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
// Xlib defines Status as a macro; the project's Status type needs the name.
#undef Status

#include "ui/fltk_state_report.h"
#include "ui/unpack_button.h"
#include "unpack/window_ops.h"

namespace quarlex {
namespace {

// Labels and the button's caption show their text as given: FLTK would
// otherwise draw "@..." as a symbol and underline the letter after "&". (The
// progress bar's tool tip, drawn by FLTK itself, only ever shows digits and a
// "/"; the status line's gets its "@" doubled, see ToolTipText.)
constexpr Fl_Labeltype kLiteralLabel = FL_FREE_LABELTYPE;

void DrawLiteralLabel(const Fl_Label* label, int x, int y, int w, int h, Fl_Align align) {
  fl_font(label->font, label->size);
  fl_color(static_cast<Fl_Color>(label->color));
  const char saved_shortcut = fl_draw_shortcut;
  fl_draw_shortcut = 0;
  fl_draw(label->value, x, y, w, h, align, label->image, /*draw_symbols=*/0);
  fl_draw_shortcut = saved_shortcut;
}

void MeasureLiteralLabel(const Fl_Label* label, int& w, int& h) {
  fl_font(label->font, label->size);
  fl_measure(label->value, w, h, /*draw_symbols=*/0);
}

// A one-line label: text at the left, clipped at the right edge, never
// wrapped. A flat box of its own makes a new text repaint only this widget.
class LiteralBox : public Fl_Box {
 public:
  LiteralBox(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {
    box(FL_FLAT_BOX);
    labeltype(kLiteralLabel);
    align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    clear_visible_focus();
  }
};

// A push button whose caption is never scanned for an "&" shortcut.
class LiteralButton : public Fl_Button {
 public:
  LiteralButton(int x, int y, int w, int h) : Fl_Button(x, y, w, h) {
    labeltype(kLiteralLabel);
    clear_flag(SHORTCUT_LABEL);
  }
};

// Fl_Progress ignores FL_ENTER, so FLTK never tells the tool tip machinery
// that the pointer rests on it; accepting enter and leave makes its tool tip
// show.
class TipProgress : public Fl_Progress {
 public:
  TipProgress(int x, int y, int w, int h) : Fl_Progress(x, y, w, h) {
    clear_visible_focus();
  }
  int handle(int event) override {
    if (event == FL_ENTER || event == FL_LEAVE) return 1;
    return Fl_Progress::handle(event);
  }
};

// The window's resolution. A desktop's chosen scale (the Xft.dpi resource)
// wins; otherwise the DPI derived from the monitor's reported size, which
// the size's rounding to whole millimetres makes inexact (192 DPI comes out
// as 192.7), is taken to the nearest quarter step of 96 DPI, the steps
// desktops offer. Anything outside 48..480 is a bogus report: 96.
int ScreenDpi() {
  constexpr float kMin = 48, kMax = 480, kStep = 24;
  fl_open_display();
  if (const char* xft = XGetDefault(fl_display, "Xft", "dpi")) {
    const float v = std::strtof(xft, nullptr);
    if (v >= kMin && v <= kMax) return static_cast<int>(std::lround(v));
  }
  float h = 0, v = 0;
  Fl::screen_dpi(h, v);
  if (v < kMin || v > kMax) return 96;
  return static_cast<int>(std::lround(v / kStep) * kStep);
}

// Enter does nothing in this window: Command1 is not the default button,
// and FLTK's default of moving the focus to the next control would be a
// surprise.
class MainWindow : public Fl_Double_Window {
 public:
  MainWindow(int w, int h) : Fl_Double_Window(w, h) {}
  int handle(int event) override {
    if (event == FL_KEYBOARD &&
        (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      return 1;
    }
    return Fl_Double_Window::handle(event);
  }
};

// `text` as FLTK's tool tip draws it literally: a "@" there starts a
// symbol unless doubled.
std::string ToolTipText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '@') out.push_back('@');
    out.push_back(c);
  }
  return out;
}

// Room for the longest tool tip the run sets ("-2147483648/-2147483647")
// and then some; longer texts are cut.
constexpr size_t kToolTipCapacity = 64;

class FrmMain final : public WindowOps {
 public:
  FrmMain(FileServices& files, NameConverter& names) : unpack_(*this, files, names) {
    const int dpi = ScreenDpi();
    auto px = [&](int twips) { return frm_main::TwipsToPixels(twips, dpi); };
    const int width = px(frm_main::kClientWidthTwips);
    // 8-point text, the size the twip layout was drawn for.
    text_size_ = std::max(6, static_cast<int>(std::lround(8.0 * dpi / 72)));

    window_ = std::make_unique<MainWindow>(width, px(frm_main::kClientHeightTwips));
    window_->copy_label(std::string(frm_main::kCaption).c_str());
    window_->xclass("quarlex");
    window_->callback(OnWindowEvent, this);

    // Children top to bottom (Text1's top edge lies under Label1's last
    // pixel row and is drawn over it). The labels and the bar take no focus,
    // so Text1 comes first in the tab order and Tab moves between Text1 and
    // Command1 only.
    auto top = [&](const frm_main::ControlLayout& c) { return px(c.top_twips); };
    auto height = [&](const frm_main::ControlLayout& c) { return px(c.height_twips); };
    label1_ = new LiteralBox(0, top(frm_main::kLabel1), width, height(frm_main::kLabel1));
    label1_->copy_label(std::string(frm_main::kLabel1Text).c_str());
    label1_->labelsize(FittingTextSize(*label1_));

    text1_ = new Fl_Input(0, top(frm_main::kText1), width, height(frm_main::kText1));
    text1_->textsize(text_size_);
    text1_->when(FL_WHEN_NEVER);

    command1_ = new LiteralButton(0, top(frm_main::kCommand1), width,
                                  height(frm_main::kCommand1));
    command1_->copy_label(std::string(frm_main::kCommand1Caption).c_str());
    command1_->labelsize(text_size_);
    command1_->callback(OnCommand1Click, this);

    label3_ = new LiteralBox(0, top(frm_main::kLabel3), width, height(frm_main::kLabel3));
    label3_->labelsize(text_size_);
    status_ = frm_main::kLabel3Text;
    label3_->copy_label(status_.c_str());

    progress_ = new TipProgress(0, top(frm_main::kProgressBar1), width,
                                height(frm_main::kProgressBar1));
    progress_->minimum(0);
    progress_->maximum(1);
    progress_->value(0);
    progress_->selection_color(fl_rgb_color(0, 120, 215));
    tool_tip_.fill('\0');

    window_->end();
    // Fixed layout: the window cannot be resized and nothing moves.
    window_->resizable(nullptr);
    window_->size_range(window_->w(), window_->h(), window_->w(), window_->h());
    int sx, sy, sw, sh;
    Fl::screen_work_area(sx, sy, sw, sh);
    window_->position(sx + std::max(0, (sw - window_->w()) / 2),
                      sy + std::max(0, (sh - window_->h()) / 2));
  }

  FrmMain(const FrmMain&) = delete;
  FrmMain& operator=(const FrmMain&) = delete;
  ~FrmMain() override { Fl::remove_check(OnEventLoopCheck, this); }

  void Show() {
    Fl::add_check(OnEventLoopCheck, this);
    window_->show();
    text1_->take_focus();
  }

  // WindowOps.
  std::string Text1Text() override { return text1_->value(); }

  void SetText1Text(std::string_view text) override {
    if (text == std::string_view(text1_->value(), text1_->size())) return;
    text1_->value(text.data(), static_cast<int>(text.size()));
  }

  // The status line, the bar and its tool tip change once per file entry;
  // the new values are kept here and handed to the widgets each time the
  // event loop is about to paint (ShowPending), at most once a frame
  // during a run, so that a run costs the toolkit nothing per entry.
  void SetStatus(std::string_view text) override {
    status_.assign(text);
    if (!status_tip_.empty()) {
      status_tip_.clear();
      status_tip_changed_ = true;
    }
  }

  void SetStatusToolTip(std::string_view text) override {
    std::string tip = ToolTipText(text);
    if (tip == status_tip_) return;
    status_tip_ = std::move(tip);
    status_tip_changed_ = true;
  }

  void SetProgress(float fraction) override { progress_value_ = fraction; }

  void SetProgressToolTip(std::string_view text) override {
    // The tool tip window keeps a pointer to the text it shows, so the text
    // lives in one buffer that is rewritten in place, never reallocated.
    const size_t n = std::min(text.size(), kToolTipCapacity - 1);
    if (std::string_view(tool_tip_.data()) == text.substr(0, n)) return;
    std::memcpy(tool_tip_.data(), text.data(), n);
    tool_tip_[n] = '\0';
    tool_tip_changed_ = true;
  }

  void SetCommandCaption(std::string_view caption) override {
    if (caption == command1_->label()) return;
    command1_->copy_label(std::string(caption).c_str());
  }

  void SetCommandEnabled(bool enabled) override {
    if (enabled) {
      command1_->activate();
    } else {
      command1_->deactivate();
    }
  }

  bool PumpEvents() override {
    // A run calls this once per file entry, tens of thousands of times in a
    // few seconds. Painting is put off to the next frame (FLTK merges the
    // damage meanwhile), and the X connection is looked at no more than
    // once a millisecond: asking it costs a system call, a sizeable share of
    // a run of small files. Whatever input is waiting then is handled in
    // full before the run goes on.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_frame_ >= kFrameInterval) {
      Fl::check();
      last_frame_ = last_poll_ = now;
    } else if (now - last_poll_ >= kPollInterval) {
      last_poll_ = now;
      if (Fl::ready()) Fl::check();
    }
    return !close_requested_;
  }

  // After the event loop has ended: the last state, for the report.
  void Finish() {
    if (report_ == nullptr) return;
    ShowPending();
    report_->Update(View());
  }

 private:
  static constexpr std::chrono::milliseconds kFrameInterval{16};
  static constexpr std::chrono::milliseconds kPollInterval{1};

  // The largest size up to the window's text size at which the label's
  // text fits on its line (the label is clipped below that).
  int FittingTextSize(const Fl_Widget& label) const {
    const int room = label.w() - 6;  // FLTK's inset for left-aligned labels
    int size = text_size_;
    for (; size > 6; --size) {
      fl_font(label.labelfont(), size);
      if (fl_width(label.label()) <= room) break;
    }
    return size;
  }

  static void OnEventLoopCheck(void* data) {
    auto* self = static_cast<FrmMain*>(data);
    self->ShowPending();
    if (self->report_ != nullptr) self->report_->Update(self->View());
  }

  FltkWindowView View() const {
    return {window_.get(), label1_,   text1_,           command1_,
            label3_,       progress_, unpack_.running()};
  }

  // Hands the latest status, value and tool tip to the widgets; the paint
  // that follows shows them.
  void ShowPending() {
    if (status_ != label3_->label()) {
      label3_->copy_label(status_.c_str());
      label3_->redraw();
    }
    if (progress_value_ != progress_->value()) progress_->value(progress_value_);
    bool tip_changed = false;
    if (tool_tip_changed_) {
      tool_tip_changed_ = false;
      progress_->tooltip(tool_tip_[0] == '\0' ? nullptr : tool_tip_.data());
      tip_changed = true;
    }
    if (status_tip_changed_) {
      status_tip_changed_ = false;
      // Copied: the widget owns its copy, whatever becomes of status_tip_.
      label3_->copy_tooltip(status_tip_.empty() ? nullptr : status_tip_.c_str());
      tip_changed = true;
    }
    if (tip_changed) {
      for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
        if (w->tooltip_window()) w->redraw();
      }
    }
  }

  static void OnCommand1Click(Fl_Widget*, void* data) {
    (void)static_cast<FrmMain*>(data)->unpack_.Click();
  }

  static void OnWindowEvent(Fl_Widget*, void* data) {
    // FLTK calls the window's callback for Escape as well as for a close
    // request; Escape must do nothing here.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    auto* self = static_cast<FrmMain*>(data);
    self->close_requested_ = true;
    self->window_->hide();
  }

  UnpackButton unpack_;
  std::unique_ptr<FltkStateReport> report_ = NewFltkStateReport();
  int text_size_ = 11;
  std::unique_ptr<MainWindow> window_;
  // Owned by window_.
  Fl_Box* label1_ = nullptr;
  Fl_Input* text1_ = nullptr;
  Fl_Button* command1_ = nullptr;
  Fl_Box* label3_ = nullptr;
  TipProgress* progress_ = nullptr;
  // Set by the command, shown by ShowPending.
  std::string status_;
  std::string status_tip_;  // as FLTK draws it (ToolTipText)
  bool status_tip_changed_ = false;
  float progress_value_ = 0;
  std::array<char, kToolTipCapacity> tool_tip_;
  bool tool_tip_changed_ = false;
  bool close_requested_ = false;
  std::chrono::steady_clock::time_point last_frame_;
  std::chrono::steady_clock::time_point last_poll_;
};

}  // namespace

int RunMainWindow(FileServices& files, NameConverter& names, int argc, char** argv) {
  // The toolkit's own command-line options are not taken: the window has no
  // configuration.
  (void)argc;
  (void)argv;
  Fl::set_labeltype(kLiteralLabel, DrawLiteralLabel, MeasureLiteralLabel);
  Fl::scheme("gtk+");
  FrmMain window(files, names);
  window.Show();
  const int status = Fl::run();
  window.Finish();
  return status;
}

}  // namespace quarlex
