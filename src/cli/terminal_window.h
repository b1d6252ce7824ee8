// The window operations on a terminal, for quarlex-cli.
//
// Text1 is a plain string. The status line is kept (the command prints each
// archive's final status itself); while a run goes, a live progress line on
// stderr shows the status, file i of n, percent, speed and time left,
// redrawn at most ten times a second and only when stderr is a terminal.
// Given the run's plan (SetPlan), the percent, speed and time left follow
// the bytes of the entries passed rather than the entry count, and the line
// names the entry's whole path. Commands other than unpack drive the same
// line through SetStatus, SetBytes and PumpEvents.
#ifndef QUARLEX_CLI_TERMINAL_WINDOW_H_
#define QUARLEX_CLI_TERMINAL_WINDOW_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unpack/window_ops.h"

namespace quarlex {

// What one progress line shows.
struct ProgressSnapshot {
  std::string status;  // "data.grf : Unpacking a.txt"
  // Shown right after the status, already escaped for the terminal (as
  // DisplayName gives it): the entry's whole path, which a narrow terminal
  // shortens from its left ("...sub/a.txt").
  std::string path;
  int64_t file_index = 0;   // 0-based index in the table; -1 before the first
  int64_t file_count = 0;   // entries in the table
  float fraction = 0;       // the progress bar's value
  int64_t bytes = 0;        // bytes done in this archive so far
  int64_t total_bytes = 0;  // bytes of the whole archive's work; 0: unknown
  double seconds = 0;       // since the archive's run began
  // The whole client, when the run has more than one archive: which archive
  // this is (0-based) of how many, the share of the client's work done
  // (archives weighed by their sizes) and the seconds since the first began.
  int64_t archive_index = 0;
  int64_t archive_count = 0;
  double client_fraction = 0;
  double client_seconds = 0;
};

// "  6%  file 8/121  12.3 MB/s  0:05 left  data.grf : Unpacking a.txt";
// the speed and time left are left out until they mean something, and all
// the numbers until a file is under way. The percent is bytes of
// total_bytes when that is known, the bar's fraction otherwise. With more
// than one archive the client's share and time left come first:
// "all 2/5  40%  3:10 left |  6%  file 8/121 ...". The status is escaped
// for the terminal.
std::string FormatProgressLine(const ProgressSnapshot& snapshot);

// The longest beginning of `line` that fits in `columns` terminal cells,
// cut between characters (UTF-8), each taking the cells that the terminal
// gives it (CellWidth: two for Hangul and emoji, none for a combining
// mark). A line that reached the last column would wrap, and a wrapped
// line cannot be redrawn in place.
std::string FitToWidth(std::string_view line, int columns);

// FormatProgressLine fitted into `columns` cells: a path too long for the
// line loses its beginning ("...texture/a.bmp"), so that the numbers, the
// status and the file's own name stay; what still does not fit is cut at
// the end.
std::string FitProgressLine(const ProgressSnapshot& snapshot, int columns);

// The width in columns of the terminal that `stream` writes to, 0 when it
// is not a terminal or does not tell.
int TerminalColumnsOf(std::FILE* stream);

// The sizes of the archives that the Unpack command finds in `directory`
// (a text ending in a separator), in the order it unpacks them: data.grf,
// then edata, jdata and gdata 000 to 899. Empty when a probe fails.
std::vector<int64_t> ClientArchiveSizes(const std::string& directory);

class TerminalWindow : public WindowOps {
 public:
  using Clock = std::chrono::steady_clock;

  // `err` receives the progress line when `live` is true, kept below the
  // terminal's width, asked afresh at every redraw (TerminalColumnsOf), or
  // below `columns` cells when `err` does not tell (0: no limit). `now`
  // tells the time, for the redraw limit and the speed.
  TerminalWindow(std::string text1, std::FILE* err, bool live, int columns = 0,
                 std::function<Clock::time_point()> now = Clock::now);
  ~TerminalWindow() override;

  std::string Text1Text() override { return text1_; }
  void SetText1Text(std::string_view text) override { text1_ = text; }
  void SetStatus(std::string_view text) override;
  void SetProgress(float fraction) override { snapshot_.fraction = fraction; }
  // Parses "i/last", as set by the run, into file i+1 of last+1.
  void SetProgressToolTip(std::string_view text) override;
  void SetCommandCaption(std::string_view) override {}
  void SetCommandEnabled(bool) override {}
  // Redraws the progress line when its time has come. Returns false once
  // RequestStop has been called (Ctrl-C), which ends the run.
  bool PumpEvents() override;
  // Whether PumpEvents would redraw the line now: a command whose status
  // costs text to build builds it only then.
  bool RedrawDue() const;

  // The status line's text, as last set, with the entry's whole path in
  // place of its base name when the plan names it.
  std::string status() const;
  // Counts bytes written, for the speed.
  void AddBytes(int64_t bytes) { snapshot_.bytes += bytes; }
  // Sets the bytes done and the bytes of all the work, for a command that
  // counts them itself.
  void SetBytes(int64_t done, int64_t total) {
    snapshot_.bytes = done;
    snapshot_.total_bytes = total;
  }
  // The archive's plan, from its table: each entry's name in system text
  // (shown as DisplayName shows it), and
  // the bytes of the picked file entries before each entry (one more value
  // than entries: the last is the total). Applies until ArchiveDone.
  void SetPlan(std::vector<std::string> names, std::vector<int64_t> bytes_before);
  // The sizes of all the archives the run will unpack, in order, so that
  // the line shows the whole client's progress as well as the archive's.
  void SetClient(std::vector<int64_t> archive_sizes);
  // SetClient(ClientArchiveSizes(directory)) when the line is live; nothing
  // otherwise, to spare the probes.
  void SetClientDirectory(const std::string& directory) {
    if (live_) SetClient(ClientArchiveSizes(directory));
  }
  // Where the width comes from in place of the terminal (tests).
  void SetColumnsSource(std::function<int()> columns) {
    columns_source_ = std::move(columns);
  }
  // Starts the counters afresh for the next archive and clears the line.
  void ArchiveDone();
  // Removes the progress line, so that other output can be printed.
  void ClearLine();
  // Safe to call from a signal handler.
  static void RequestStop();
  static bool StopRequested();

  int redraws() const { return redraws_; }

 private:
  // The snapshot as the line shows it now: status and path apart, the
  // client's share filled in.
  ProgressSnapshot Shown(Clock::time_point now) const;
  int Columns() const;
  // What erases the line on the screen, for a terminal `columns` wide now.
  std::string Erase(int columns) const;

  std::string text1_;
  std::FILE* err_;
  bool live_;
  int columns_;
  std::function<Clock::time_point()> now_;
  ProgressSnapshot snapshot_;
  std::vector<std::string> names_;
  // The entry of names_ whose base name ends the status, if any.
  std::optional<size_t> status_entry_;
  std::vector<int64_t> bytes_before_;
  Clock::time_point archive_start_;
  std::optional<Clock::time_point> last_draw_;
  bool drawn_ = false;  // the line is on the screen
  bool started_ = false;
  int redraws_ = 0;
  std::function<int()> columns_source_;
  int drawn_columns_ = 0;  // the width the line on the screen was fitted to
  int drawn_cells_ = 0;    // and the cells it took
  std::vector<int64_t> archive_sizes_;
  size_t archives_done_ = 0;
  std::optional<Clock::time_point> client_start_;
};

}  // namespace quarlex

#endif  // QUARLEX_CLI_TERMINAL_WINDOW_H_
