// A report of what the FLTK window shows, for the tests that drive it with
// real X input. Test builds (QUARLEX_GUI_TEST_HOOK) compile the report of
// fltk_state_report.cc; builds for users compile fltk_no_state_report.cc,
// which gives none.
#ifndef QUARLEX_UI_FLTK_STATE_REPORT_H_
#define QUARLEX_UI_FLTK_STATE_REPORT_H_

#include <memory>

#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

namespace quarlex {

// The window's controls, as the report reads them (FLTK's accessors are
// not all const).
struct FltkWindowView {
  Fl_Window* window;
  Fl_Widget* label1;
  Fl_Input* text1;
  Fl_Button* command1;
  Fl_Widget* label3;
  Fl_Progress* progress;
  bool running;  // an Unpack run is going
};

class FltkStateReport {
 public:
  virtual ~FltkStateReport() = default;
  // Called each time the event loop runs, once the widgets show the latest
  // values, and once more after the loop has ended.
  virtual void Update(const FltkWindowView& view) = 0;
};

// The report of this build, or null: there is none in builds for users, nor
// in test builds when QUARLEX_TEST_STATE_FILE names no file.
std::unique_ptr<FltkStateReport> NewFltkStateReport();

}  // namespace quarlex

#endif  // QUARLEX_UI_FLTK_STATE_REPORT_H_
