// Test builds only: when the environment names a state file
// (QUARLEX_TEST_STATE_FILE), the window's state is rewritten there whenever
// what it shows has changed, and every state shown is appended to the
// file's history, so that a test can tell what was shown however briefly.
#include "ui/fltk_state_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <FL/Fl.H>
#include <FL/Fl_Tooltip.H>

namespace quarlex {
namespace {

// Update turns the view into text with State and does nothing more unless that text differs from
// the last one. On a change it replaces the file at path_, which holds the current state alone,
// and appends the same text to the history beside it.
class FileStateReport : public FltkStateReport {
 public:
  explicit FileStateReport(std::string path) : path_(std::move(path)) {}

  void Update(const FltkWindowView& view) override {
    const std::string state = State(view);
    // last_state_ starts empty and a state never is, so the first call gets past this check.
    if (state == last_state_) return;
    last_state_ = state;
    // Written beside the target and renamed over it, so a reader never sees
    // a half-written state.
    const std::string temp = path_ + ".tmp";
    if (FILE* f = std::fopen(temp.c_str(), "wb")) {
      std::fwrite(state.data(), 1, state.size(), f);
      std::fclose(f);
      std::rename(temp.c_str(), path_.c_str());
    }
    const std::string history = path_ + ".history";
    if (FILE* f = std::fopen(history.c_str(), "ab")) {
      std::fwrite(state.data(), 1, state.size(), f);
      // Ends each state. It cannot be mistaken for a field, because field lines contain '=' and
      // line breaks inside values are escaped.
      std::fputs("--\n", f);
      std::fclose(f);
    }
  }

 private:
  // Recognises a control by its address and gives the name used in the "_rect" keys and as the
  // value of "focus" and "tooltip_of".
  static std::string_view ControlName(const FltkWindowView& view, const Fl_Widget* w) {
    if (w == view.label1) return "Label1";
    if (w == view.text1) return "Text1";
    if (w == view.command1) return "Command1";
    if (w == view.label3) return "Label3";
    if (w == view.progress) return "ProgressBar1";
    return "other";
  }

  static void AppendField(std::string& out, std::string_view key,
                          std::string_view value) {
    out.append(key);
    out.push_back('=');
    // The backslash is doubled so that escapes stay unambiguous: a real line break becomes \n,
    // while a typed backslash followed by n becomes \\n. An '=' in a value is left alone, so a
    // reader must split at the first one.
    for (char c : value) {
      if (c == '\\') {
        out.append("\\\\");
      } else if (c == '\n') {
        out.append("\\n");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\n');
  }

  // One "key=value" line per field, values with '\' and line breaks
  // escaped.
  static std::string State(const FltkWindowView& view) {
    bool tip_shown = false;
    // FLTK shows a tool tip in a window of its own, so a visible one is found by walking the list
    // of open windows.
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) {
      if (w->tooltip_window() && w->visible()) tip_shown = true;
    }
    const Fl_Widget* focus = Fl::focus();
    Fl_Window& window = *view.window;
    Fl_Progress& progress = *view.progress;
    char value[32];
    // Six significant digits turn a third into 0.333333. A move too small to alter this text does
    // not count as a change, so no state is written for it.
    std::snprintf(value, sizeof value, "%.6g", progress.value());
    std::string s;
    // A widget without a label returns null, from which a string_view must not be built.
    AppendField(s, "caption", window.label() ? window.label() : "");
    AppendField(s, "shown", window.shown() ? "1" : "0");
    AppendField(s, "width", std::to_string(window.w()));
    AppendField(s, "height", std::to_string(window.h()));
    // The controls have different types, and the list needs a single one, hence the casts to the
    // base class.
    for (const Fl_Widget* w : {static_cast<const Fl_Widget*>(view.label1),
                               static_cast<const Fl_Widget*>(view.text1),
                               static_cast<const Fl_Widget*>(view.command1),
                               static_cast<const Fl_Widget*>(view.label3),
                               static_cast<const Fl_Widget*>(view.progress)}) {
      // Position, then size: a Text1 at 10,20 that is 300 wide and 24 high gives
      // "Text1_rect=10,20,300,24".
      AppendField(s, std::string(ControlName(view, w)) + "_rect",
                  std::to_string(w->x()) + "," + std::to_string(w->y()) + "," +
                      std::to_string(w->w()) + "," + std::to_string(w->h()));
    }
    AppendField(s, "label1", view.label1->label());
    // The length is passed along so that the text is not cut at a zero byte inside it.
    AppendField(s, "text1", std::string_view(view.text1->value(), view.text1->size()));
    AppendField(s, "command1", view.command1->label());
    AppendField(s, "command1_enabled", view.command1->active() ? "1" : "0");
    AppendField(s, "label3", view.label3->label());
    AppendField(s, "label3_tooltip",
                view.label3->tooltip() ? view.label3->tooltip() : "");
    AppendField(s, "progress", value);
    // to_string writes six decimals, so a limit of 1 reads "1.000000" while a progress value of 1
    // reads "1".
    AppendField(s, "progress_min", std::to_string(progress.minimum()));
    AppendField(s, "progress_max", std::to_string(progress.maximum()));
    AppendField(s, "progress_tooltip", progress.tooltip() ? progress.tooltip() : "");
    AppendField(s, "tooltip_shown", tip_shown ? "1" : "0");
    // Whose tool tip that is.
    const Fl_Widget* tip_of = tip_shown ? Fl_Tooltip::current() : nullptr;
    // Empty means that no tip is shown or FLTK names no widget for it; "other" means a widget
    // outside the five. The focus below is reported the same way.
    AppendField(s, "tooltip_of", tip_of == nullptr ? "" : ControlName(view, tip_of));
    AppendField(s, "focus", focus == nullptr ? "" : ControlName(view, focus));
    AppendField(s, "running", view.running ? "1" : "0");
    return s;
  }

  std::string path_;
  std::string last_state_;
};

}  // namespace

std::unique_ptr<FltkStateReport> NewFltkStateReport() {
  const char* path = std::getenv("QUARLEX_TEST_STATE_FILE");
  // An empty variable counts as unset. The caller gets null in both cases and has to check for it
  // before calling Update.
  if (path == nullptr || *path == '\0') return nullptr;
  return std::make_unique<FileStateReport>(path);
}

}  // namespace quarlex
