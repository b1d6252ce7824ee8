#include "cli/terminal_window.h"

#include <fmt/format.h>

#include <charconv>
#include <csignal>

namespace quarlex {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr double kMegabyte = 1024.0 * 1024.0;

volatile std::sig_atomic_t stop_requested = 0;

}  // namespace

std::string FormatProgressLine(const ProgressSnapshot& s) {
  std::string line = s.status;
  if (s.file_index < 0 || s.file_count <= 0) return line;
  const float fraction = s.fraction < 0 ? 0 : s.fraction > 1 ? 1 : s.fraction;
  line += fmt::format("  file {}/{}  {}%", s.file_index + 1, s.file_count,
                      static_cast<int>(fraction * 100.0f));
  if (s.seconds > 0 && s.bytes > 0) {
    line += fmt::format("  {:.1f} MB/s", s.bytes / kMegabyte / s.seconds);
  }
  if (s.seconds > 0 && fraction > 0 && fraction < 1) {
    const auto left = static_cast<int64_t>(s.seconds * (1 - fraction) / fraction + 0.5);
    line += fmt::format("  {}:{:02} left", left / 60, left % 60);
  }
  return line;
}

TerminalWindow::TerminalWindow(std::string text1, std::FILE* err, bool live,
                               std::function<Clock::time_point()> now)
    : text1_(std::move(text1)), err_(err), live_(live), now_(std::move(now)) {
  snapshot_.file_index = -1;
}

TerminalWindow::~TerminalWindow() { ClearLine(); }

void TerminalWindow::SetStatus(std::string_view text) {
  snapshot_.status = text;
  if (!started_) {
    started_ = true;
    archive_start_ = now_();
  }
}

void TerminalWindow::SetProgressToolTip(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return;
  int64_t index = 0, last = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (std::from_chars(begin, begin + slash, index).ec != std::errc() ||
      std::from_chars(begin + slash + 1, end, last).ec != std::errc()) {
    return;
  }
  snapshot_.file_index = index;
  snapshot_.file_count = last + 1;
}

bool TerminalWindow::PumpEvents() {
  if (live_) {
    const Clock::time_point now = now_();
    if (!last_draw_ || now - *last_draw_ >= kRedrawInterval) {
      snapshot_.seconds =
          std::chrono::duration<double>(now - archive_start_).count();
      std::fputs(("\r\033[K" + FormatProgressLine(snapshot_)).c_str(), err_);
      std::fflush(err_);
      last_draw_ = now;
      drawn_ = true;
      ++redraws_;
    }
  }
  return stop_requested == 0;
}

void TerminalWindow::ArchiveDone() {
  ClearLine();
  const std::string status = snapshot_.status;
  snapshot_ = ProgressSnapshot{};
  snapshot_.file_index = -1;
  snapshot_.status = status;
  started_ = false;
}

void TerminalWindow::ClearLine() {
  if (!drawn_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  drawn_ = false;
}

void TerminalWindow::RequestStop() { stop_requested = 1; }

}  // namespace quarlex
