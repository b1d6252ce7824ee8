/*
 * Stands in for the window during tests: the overrides append a line of text to ops_ in call
 * order. ShownOps and LastStatus derive their answers by scanning that one log, so they see only
 * what was recorded since the last Clear.
 */
#include "testkit/recording_window.h"

#include <fmt/format.h>

namespace quarlex::testkit {

std::string RecordingWindow::Text1Text() {
  ops_.push_back("Text1?");
  return text1_;
}

void RecordingWindow::SetText1Text(std::string_view text) {
  text1_ = std::string(text);
  ops_.push_back("Text1=" + text1_);
}

void RecordingWindow::SetStatus(std::string_view text) {
  // A new status drops the previous tool tip, so a tip has to be set after its status to survive.
  status_tip_.clear();
  ops_.push_back("Status=" + std::string(text));
}

void RecordingWindow::SetStatusToolTip(std::string_view text) {
  status_tip_ = std::string(text);
  ops_.push_back("StatusTip=" + status_tip_);
}

void RecordingWindow::SetProgress(float fraction) {
  ops_.push_back(fmt::format("Progress={}", fraction));
}

void RecordingWindow::SetProgressToolTip(std::string_view text) {
  ops_.push_back("ToolTip=" + std::string(text));
}

void RecordingWindow::SetCommandCaption(std::string_view caption) {
  ops_.push_back("Caption=" + std::string(caption));
}

void RecordingWindow::SetCommandEnabled(bool enabled) {
  ops_.push_back(enabled ? "Enabled=true" : "Enabled=false");
}

bool RecordingWindow::PumpEvents() {
  ops_.push_back("Pump");
  // Counted before the hook runs, so the first pump passes 1.
  ++pumps_;
  return on_pump ? on_pump(pumps_) : true;
}

std::vector<std::string> RecordingWindow::ShownOps() const {
  std::vector<std::string> shown;
  for (const std::string& op : ops_) {
    if (op != "Text1?") shown.push_back(op);
  }
  return shown;
}

std::string RecordingWindow::LastStatus() const {
  constexpr std::string_view kStatus = "Status=";
  std::string last;
  for (const std::string& op : ops_) {
    // A search from position 0 can match only at the start; "StatusTip=x" is passed over because
    // its seventh character is T, not '='.
    if (op.rfind(kStatus, 0) == 0) last = op.substr(kStatus.size());
  }
  return last;
}

}  // namespace quarlex::testkit
