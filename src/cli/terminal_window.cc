#include "cli/terminal_window.h"

#include <fmt/format.h>

#include <charconv>
#include <csignal>

#include "cli/terminal_text.h"
#include "unpack/entry_names.h"

namespace quarlex {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr double kMegabyte = 1024.0 * 1024.0;

volatile std::sig_atomic_t stop_requested = 0;

}  // namespace

std::string FormatProgressLine(const ProgressSnapshot& s) {
  const bool by_entry = s.file_index >= 0 && s.file_count > 0;
  if (!by_entry && s.total_bytes <= 0) return EscapeForTerminal(s.status);
  float fraction = s.fraction;
  if (s.total_bytes > 0) {
    fraction = static_cast<float>(static_cast<double>(s.bytes) /
                                  static_cast<double>(s.total_bytes));
  }
  fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
  // The numbers first: a narrow terminal cuts the line's end.
  std::string line = fmt::format("{:3}%", static_cast<int>(fraction * 100.0f));
  if (by_entry) line += fmt::format("  file {}/{}", s.file_index + 1, s.file_count);
  if (s.seconds > 0 && s.bytes > 0) {
    line += fmt::format("  {:.1f} MB/s", s.bytes / kMegabyte / s.seconds);
  }
  if (s.seconds > 0 && fraction > 0 && fraction < 1) {
    const auto left =
        static_cast<int64_t>(s.seconds * (1 - fraction) / fraction + 0.5);
    line += fmt::format("  {}:{:02} left", left / 60, left % 60);
  }
  return line + "  " + EscapeForTerminal(s.status);
}

std::string FitToWidth(std::string_view line, int columns) {
  if (columns <= 0) return std::string(line);
  int used = 0;
  size_t i = 0;
  while (i < line.size()) {
    const auto lead = static_cast<unsigned char>(line[i]);
    size_t length = lead < 0x80    ? 1
                    : lead >= 0xF0 ? 4
                    : lead >= 0xE0 ? 3
                    : lead >= 0xC0 ? 2
                                   : 1;
    if (i + length > line.size()) length = line.size() - i;
    uint32_t code = lead;
    if (length > 1) {
      code = lead & (0xFF >> (length + 1));
      for (size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
      }
    }
    const bool wide = (code >= 0x1100 && code <= 0x115F) ||
                      (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) ||
                      (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFF00 && code <= 0xFF60);
    const int cells = wide ? 2 : 1;
    // Keep the last column free: writing into it makes some terminals wrap.
    if (used + cells > columns - 1) break;
    used += cells;
    i += length;
  }
  return std::string(line.substr(0, i));
}

TerminalWindow::TerminalWindow(std::string text1, std::FILE* err, bool live,
                               int columns,
                               std::function<Clock::time_point()> now)
    : text1_(std::move(text1)),
      err_(err),
      live_(live),
      columns_(columns),
      now_(std::move(now)) {
  snapshot_.file_index = -1;
}

TerminalWindow::~TerminalWindow() { ClearLine(); }

void TerminalWindow::SetStatus(std::string_view text) {
  snapshot_.status = text;
  status_entry_.reset();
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
  if (index >= 0 && static_cast<size_t>(index) < names_.size() &&
      static_cast<size_t>(index) + 1 < bytes_before_.size()) {
    snapshot_.bytes = bytes_before_[static_cast<size_t>(index)];
    snapshot_.total_bytes = bytes_before_.back();
    // The status names the entry by its base name; the whole path is shown
    // in its place (built only when shown).
    const std::string_view base = BaseName(names_[static_cast<size_t>(index)]);
    if (snapshot_.status.ends_with(base) && !base.empty()) {
      status_entry_ = static_cast<size_t>(index);
    }
  }
}

std::string TerminalWindow::status() const {
  if (!status_entry_) return snapshot_.status;
  const std::string& name = names_[*status_entry_];
  std::string status = snapshot_.status;
  status.replace(status.size() - BaseName(name).size(), BaseName(name).size(),
                 DisplayName(name));
  return status;
}

void TerminalWindow::SetPlan(std::vector<std::string> names,
                             std::vector<int64_t> bytes_before) {
  names_ = std::move(names);
  bytes_before_ = std::move(bytes_before);
}

bool TerminalWindow::PumpEvents() {
  if (live_) {
    const Clock::time_point now = now_();
    if (!last_draw_ || now - *last_draw_ >= kRedrawInterval) {
      snapshot_.seconds =
          std::chrono::duration<double>(now - archive_start_).count();
      ProgressSnapshot shown = snapshot_;
      shown.status = status();
      std::fputs(
          ("\r\033[K" + FitToWidth(FormatProgressLine(shown), columns_)).c_str(),
          err_);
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
  const std::string status = this->status();
  snapshot_ = ProgressSnapshot{};
  status_entry_.reset();
  snapshot_.file_index = -1;
  snapshot_.status = status;
  started_ = false;
  names_.clear();
  bytes_before_.clear();
}

void TerminalWindow::ClearLine() {
  if (!drawn_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  drawn_ = false;
}

void TerminalWindow::RequestStop() { stop_requested = 1; }

bool TerminalWindow::StopRequested() { return stop_requested != 0; }

}  // namespace quarlex
