// A WindowOps that records every call, in order, as readable text, for tests
// that check the whole conversation between the core and the window.
#ifndef QUARLEX_TESTKIT_RECORDING_WINDOW_H_
#define QUARLEX_TESTKIT_RECORDING_WINDOW_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "unpack/window_ops.h"

namespace quarlex::testkit {

// Each call becomes one line:
//   Text1?                      Text1Text()
//   Text1=<text>                SetText1Text
//   Status=<text>               SetStatus
//   StatusTip=<text>            SetStatusToolTip
//   Progress=<value>            SetProgress (shortest text that reads back
//                               as the same float: 0.25, 1, 0.33333334)
//   ToolTip=<text>              SetProgressToolTip
//   Caption=<text>              SetCommandCaption
//   Enabled=<true|false>        SetCommandEnabled
//   Pump                        PumpEvents
class RecordingWindow : public WindowOps {
 public:
  explicit RecordingWindow(std::string text1 = "") : text1_(std::move(text1)) {}

  std::string Text1Text() override;
  void SetText1Text(std::string_view text) override;
  void SetStatus(std::string_view text) override;
  void SetStatusToolTip(std::string_view text) override;
  void SetProgress(float fraction) override;
  void SetProgressToolTip(std::string_view text) override;
  void SetCommandCaption(std::string_view caption) override;
  void SetCommandEnabled(bool enabled) override;
  bool PumpEvents() override;

  // Runs inside each PumpEvents, with its 1-based count; what it returns is
  // what PumpEvents returns. Lets a test edit Text1 or close the window
  // at an event point.
  std::function<bool(int pump_number)> on_pump;

  const std::vector<std::string>& ops() const { return ops_; }
  // The recorded lines without the Text1? reads, for tests about what the
  // window shows.
  std::vector<std::string> ShownOps() const;
  // The text of the last SetStatus; empty when there was none.
  std::string LastStatus() const;
  // The status line's tool tip as a window shows it: the last
  // SetStatusToolTip since the last SetStatus, which clears it.
  const std::string& status_tip() const { return status_tip_; }
  void Clear() { ops_.clear(); }

  const std::string& text1() const { return text1_; }
  void set_text1(std::string text) { text1_ = std::move(text); }

 private:
  std::string text1_;
  std::string status_tip_;
  std::vector<std::string> ops_;
  int pumps_ = 0;
};

}  // namespace quarlex::testkit

#endif  // QUARLEX_TESTKIT_RECORDING_WINDOW_H_
