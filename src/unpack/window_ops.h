// The window operations: the only way the unpacking core touches the window.
//
// Implemented by the desktop window (FLTK, Win32), by the terminal front end
// of quarlex-cli, and by a recording fake in the tests. All calls come from
// the thread that runs the command.
#ifndef QUARLEX_UNPACK_WINDOW_OPS_H_
#define QUARLEX_UNPACK_WINDOW_OPS_H_

#include <string>
#include <string_view>

namespace quarlex {

class WindowOps {
 public:
  virtual ~WindowOps() = default;

  // The text box Text1: the client directory or an archive path.
  virtual std::string Text1Text() = 0;
  virtual void SetText1Text(std::string_view text) = 0;

  // The status line Label3; shows exactly the text given. A new status
  // text also clears the status line's tool tip, which explains only the
  // text it was set for.
  virtual void SetStatus(std::string_view text) = 0;

  // The status line's tool tip, shown when the pointer rests on it: why the
  // status text just set came about (a failure's reason). Windows without
  // tool tips (a terminal) keep this default, which ignores it.
  virtual void SetStatusToolTip(std::string_view /*text*/) {}

  // ProgressBar1: value from 0 to 1, and its tool tip text.
  virtual void SetProgress(float fraction) = 0;
  virtual void SetProgressToolTip(std::string_view text) = 0;

  // The Unpack button Command1.
  virtual void SetCommandCaption(std::string_view caption) = 0;
  virtual void SetCommandEnabled(bool enabled) = 0;

  // Lets pending window events run (drawing, typing, clicks) and returns.
  // Returns false when the user has asked to stop (the window was closed):
  // the run then ends on its failure path at this point.
  virtual bool PumpEvents() = 0;
};

}  // namespace quarlex

#endif  // QUARLEX_UNPACK_WINDOW_OPS_H_
