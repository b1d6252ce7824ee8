/*
 * Keeps one progress line up to date on a terminal and reports when a stop was asked for. The
 * setters only record state in a snapshot; PumpEvents, called again and again by the running
 * command, turns it into text, fits it to the current width and draws it over the previous line.
 * SetPlan comes before the tooltips that refer to its entries, and SetStatus before the tooltip of
 * the same entry. ArchiveDone ends one archive and leaves the counters ready for the next, while
 * the client's clock and count of archives run on.
 */
#include "cli/terminal_window.h"

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "cli/terminal_text.h"
#include "cli/unicode_text.h"
#include "platform/host_paths.h"
#include "platform/paths.h"
#include "unpack/entry_names.h"

namespace quarlex {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr double kMegabyte = 1024.0 * 1024.0;

// The type that a signal handler may write. It is shared by all windows and nothing sets it back
// to 0, so a stop holds for the rest of the process.
volatile std::sig_atomic_t stop_requested = 0;

double Clamp(double f) { return f < 0 ? 0 : f > 1 ? 1 : f; }

// "  0:06 left", or nothing while the time is not known.
std::string TimeLeft(double seconds, double fraction) {
  if (seconds <= 0 || fraction <= 0 || fraction >= 1) return "";
  // Assumes that the rest goes at the average speed so far: 30 seconds for a quarter of the work
  // leaves 30 * 0.75 / 0.25 = 90, shown as "1:30 left". The 0.5 rounds to the nearest second.
  const auto left = static_cast<int64_t>(seconds * (1 - fraction) / fraction + 0.5);
  return fmt::format("  {}:{:02} left", left / 60, left % 60);
}

// The archive's share of its own work done.
double ArchiveFraction(const ProgressSnapshot& s) {
  if (s.total_bytes > 0) {
    return Clamp(static_cast<double>(s.bytes) / static_cast<double>(s.total_bytes));
  }
  return Clamp(s.fraction);
}

}  // namespace

std::string FormatProgressLine(const ProgressSnapshot& s) {
  std::string client;
  if (s.archive_count > 1) {
    const double f = Clamp(s.client_fraction);
    client = fmt::format("all {}/{} {:3}%{} |", s.archive_index + 1, s.archive_count,
                         static_cast<int>(f * 100.0), TimeLeft(s.client_seconds, f));
  }
  // A command that counts bytes through SetBytes has no file index; it still gets a percent, but
  // no "file i/n".
  const bool by_entry = s.file_index >= 0 && s.file_count > 0;
  if (!by_entry && s.total_bytes <= 0) {
    return (client.empty() ? "" : client + "  ") + EscapeForTerminal(s.status) + s.path;
  }
  // float, as the bar's value is: 7/120 shows as 5%.
  const float fraction = static_cast<float>(ArchiveFraction(s));
  // The numbers first: a narrow terminal cuts the line's end.
  std::string line = client + fmt::format("{:3}%", static_cast<int>(fraction * 100.0f));
  if (by_entry) line += fmt::format("  file {}/{}", s.file_index + 1, s.file_count);
  if (s.seconds > 0 && s.bytes > 0) {
    line += fmt::format("  {:.1f} MB/s", s.bytes / kMegabyte / s.seconds);
  }
  line += TimeLeft(s.seconds, fraction);
  return line + "  " + EscapeForTerminal(s.status) + s.path;
}

std::string FitToWidth(std::string_view line, int columns) {
  if (columns <= 0) return std::string(line);
  int used = 0;
  size_t i = 0;
  while (i < line.size()) {
    const TextChar c = NextChar(line, i);
    // A combining mark takes no cells, so it still goes in after the last character that fits and
    // is not parted from its letter.
    const int cells = CellWidth(c.code);
    // Keep the last column free: writing into it makes some terminals wrap.
    if (used + cells > columns - 1) break;
    used += cells;
    i += c.length;
  }
  return std::string(line.substr(0, i));
}

std::string FitProgressLine(const ProgressSnapshot& snapshot, int columns) {
  std::string line = FormatProgressLine(snapshot);
  if (columns <= 0 || snapshot.path.empty() || TextWidth(line) <= columns - 1) {
    return FitToWidth(line, columns);
  }
  ProgressSnapshot head = snapshot;
  head.path.clear();
  // The same line without its path, measured to learn what is left for the path. With 40 columns
  // and 24 cells here, room is 40 - 1 - 24 - 3 = 12 cells.
  const std::string before = FormatProgressLine(head);
  constexpr std::string_view kCut = "...";
  const int room = columns - 1 - TextWidth(before) - static_cast<int>(kCut.size());
  if (room <= 0) return FitToWidth(before, columns);
  // The shortest ending of the path that fits, cut between characters.
  const std::string_view path = snapshot.path;
  // NextChar reads forwards only, so the starts and widths are collected first and then walked
  // from the end.
  std::vector<size_t> starts;
  std::vector<int> cells;
  for (size_t i = 0; i < path.size();) {
    const TextChar c = NextChar(path, i);
    starts.push_back(i);
    cells.push_back(CellWidth(c.code));
    i += c.length;
  }
  // Stays here when even the last character is too wide for the room; the line then ends in the
  // dots.
  size_t keep_from = path.size();
  int used = 0;
  for (size_t k = starts.size(); k-- > 0;) {
    if (used + cells[k] > room) break;
    used += cells[k];
    keep_from = starts[k];
  }
  return before + std::string(kCut) + std::string(path.substr(keep_from));
}

int TerminalColumnsOf(std::FILE* stream) {
#ifdef _WIN32
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(handle, &info)) {
    // Both edges are inclusive, hence the 1. This is the visible window, not the screen buffer,
    // which may be wider.
    return info.srWindow.Right - info.srWindow.Left + 1;
  }
#elif defined(TIOCGWINSZ)
  struct winsize size {};
  if (::ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
#endif
  return 0;
}

std::vector<int64_t> ClientArchiveSizes(const std::string& directory) {
  std::vector<std::string> names = {"data.grf"};
  // The number is the outer loop: edata000, jdata000, gdata000, then edata001. The order matters
  // because TerminalWindow counts finished archives and uses that count as an index into these
  // sizes.
  for (int n = 0; n <= 899; ++n) {
    for (const char* prefix : {"edata", "jdata", "gdata"}) {
      names.push_back(fmt::format("{}{:03}.grf", prefix, n));
    }
  }
  std::vector<int64_t> sizes;
  for (const std::string& name : names) {
    auto status = StatusOf(directory + name, /*follow_links=*/true);
    if (!status.ok()) continue;  // nothing there
    if (status->kind == PathKind::kRegular) sizes.push_back(status->size);
  }
  return sizes;
}

TerminalWindow::TerminalWindow(std::string text1, std::FILE* err, bool live, int columns,
                               std::function<Clock::time_point()> now)
    : text1_(std::move(text1)),
      err_(err),
      live_(live),
      columns_(columns),
      now_(std::move(now)) {
  // The snapshot's default of 0 would mean the first entry.
  snapshot_.file_index = -1;
}

TerminalWindow::~TerminalWindow() { ClearLine(); }

void TerminalWindow::SetStatus(std::string_view text) {
  snapshot_.status = text;
  // The index described the ending of the old status. Kept, it would make status() and Shown cut a
  // base name off a text that may not end in it.
  status_entry_.reset();
  // The archive's clock starts at its first status, not at construction, so time spent before the
  // work does not lower the speed. The client's clock is set once and survives ArchiveDone.
  if (!started_) {
    started_ = true;
    archive_start_ = now_();
    if (!client_start_) client_start_ = archive_start_;
  }
}

void TerminalWindow::SetProgressToolTip(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return;
  int64_t index = 0, last = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // Both numbers are parsed before anything is stored, so a text that is not "i/last" leaves the
  // snapshot as it was. "7/120" gives index 7 and count 121, shown as "file 8/121".
  if (std::from_chars(begin, begin + slash, index).ec != std::errc() ||
      std::from_chars(begin + slash + 1, end, last).ec != std::errc()) {
    return;
  }
  snapshot_.file_index = index;
  snapshot_.file_count = last + 1;
  // Without a plan, or with an index outside it, the byte counts stay as they are. With
  // bytes_before_ {0, 100, 300}, index 1 gives 100 of 300: an entry counts once it has been
  // passed, not while it is under way.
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

void TerminalWindow::SetClient(std::vector<int64_t> archive_sizes) {
  archive_sizes_ = std::move(archive_sizes);
  archives_done_ = 0;
}

// Asked at each call, so a resized terminal is followed; the fixed width is the last resort.
int TerminalWindow::Columns() const {
  if (columns_source_) return columns_source_();
  const int asked = TerminalColumnsOf(err_);
  return asked > 0 ? asked : columns_;
}

ProgressSnapshot TerminalWindow::Shown(Clock::time_point now) const {
  ProgressSnapshot shown = snapshot_;
  shown.seconds = std::chrono::duration<double>(now - archive_start_).count();
  if (status_entry_) {
    const std::string& name = names_[*status_entry_];
    // Cuts the base name off this copy, since the whole path is shown in its place. snapshot_
    // keeps the full status, which status() still needs.
    shown.status.resize(shown.status.size() - BaseName(name).size());
    shown.path = DisplayName(name);
  }
  if (archive_sizes_.size() > 1) {
    int64_t total = 0, done = 0;
    for (size_t i = 0; i < archive_sizes_.size(); ++i) {
      total += archive_sizes_[i];
      if (i < archives_done_) done += archive_sizes_[i];
    }
    // After the last archive the count equals the size of the list. The index then stays on the
    // last one and its part is 0, as its bytes are already in done.
    const size_t current = std::min(archives_done_, archive_sizes_.size() - 1);
    const bool under_way = archives_done_ < archive_sizes_.size();
    const double part = under_way ? ArchiveFraction(snapshot_) *
                                        static_cast<double>(archive_sizes_[current])
                                  : 0;
    shown.archive_index = static_cast<int64_t>(current);
    shown.archive_count = static_cast<int64_t>(archive_sizes_.size());
    // With sizes 100 and 300, the first done and the second half way, this is (100 + 150) / 400,
    // shown as 62%. When all sizes are 0, the share of archives finished stands in.
    shown.client_fraction =
        total > 0 ? (static_cast<double>(done) + part) / static_cast<double>(total)
                  : static_cast<double>(archives_done_) /
                        static_cast<double>(archive_sizes_.size());
    if (client_start_) {
      shown.client_seconds = std::chrono::duration<double>(now - *client_start_).count();
    }
  }
  return shown;
}

bool TerminalWindow::RedrawDue() const {
  return live_ && (!last_draw_ || now_() - *last_draw_ >= kRedrawInterval);
}

bool TerminalWindow::PumpEvents() {
  if (live_) {
    const Clock::time_point now = now_();
    if (!last_draw_ || now - *last_draw_ >= kRedrawInterval) {
      const int columns = Columns();
      const std::string line = FitProgressLine(Shown(now), columns);
      std::fputs((Erase(columns) + line).c_str(), err_);
      std::fflush(err_);
      last_draw_ = now;
      drawn_ = true;
      // Kept for Erase, which has to know how the line was laid out when it was drawn.
      drawn_columns_ = columns;
      drawn_cells_ = TextWidth(line);
      ++redraws_;
    }
  }
  // Reported even when the line is not live or not yet due, so a stop never waits for a redraw.
  return stop_requested == 0;
}

void TerminalWindow::ArchiveDone() {
  ClearLine();
  // Read before the reset, because status() looks up the entry's path in names_. The result
  // already holds the whole path, so it is stored as plain text with no entry tied to it.
  const std::string status = this->status();
  snapshot_ = ProgressSnapshot{};
  status_entry_.reset();
  snapshot_.file_index = -1;
  snapshot_.status = status;
  // Makes the next SetStatus start the archive's clock again.
  started_ = false;
  ++archives_done_;
  names_.clear();
  bytes_before_.clear();
}

std::string TerminalWindow::Erase(int columns) const {
  // A terminal made narrower than the line on it wraps that line onto more
  // rows (most reflow it), and "\r" reaches only the last: go up to its
  // first row and clear from there down.
  if (drawn_ && columns > 0 && columns < drawn_columns_ && drawn_cells_ > columns) {
    // A line of 100 cells on a terminal now 40 wide takes three rows, so the cursor goes up (100 -
    // 1) / 40 = 2.
    return fmt::format("\r\033[{}A\033[J", (drawn_cells_ - 1) / columns);
  }
  return "\r\033[K";
}

void TerminalWindow::ClearLine() {
  // Nothing is written unless a line is on the screen, so repeated calls, the destructor's among
  // them, do not erase other output.
  if (!drawn_) return;
  std::fputs(Erase(Columns()).c_str(), err_);
  std::fflush(err_);
  drawn_ = false;
}

void TerminalWindow::RequestStop() { stop_requested = 1; }

bool TerminalWindow::StopRequested() { return stop_requested != 0; }

}  // namespace quarlex
