// one_thread_run: what the window's Unpack does on one thread when a person
// acts at one event point of the run, for the tests that act so in the real
// window (which runs on threads) and must find the same outcome.
//
//   one_thread_run TEXT1 [edit STATUS TIP NEW_TEXT1 | close STATUS TIP]
//
// Clicks Unpack in a window whose Text1 reads TEXT1 and runs the command on
// one thread, in the same way as the window's button. At the first event
// point where the status line's text starts with STATUS and the bar's tool
// tip is TIP (in a file pass, "ARCHIVE : Unpacking " and "I/LAST" name entry
// I of ARCHIVE), Text1 becomes NEW_TEXT1 (edit) or the window is closed
// (close).
// Prints what the window shows at the end, one key=value line each, as the
// window tests read them: label3, label3_tooltip, progress_tooltip, text1,
// command1; then acted=1 when the event point was reached, 0 otherwise.
// With STATUS_TEXTS=FILE in the environment, every status text the command
// set is written to FILE, one a line, in order.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_services.h"
#include "platform/name_converter.h"
#include "ui/unpack_button.h"
#include "unpack/window_ops.h"

namespace quarlex {
namespace {

// A window that keeps what it was last told to show.
class ActingWindow : public WindowOps {
 public:
  enum class Act { kNone, kEdit, kClose };

  ActingWindow(std::string text1, Act act, std::string status, std::string tip,
               std::string new_text1)
      : text1_(std::move(text1)),
        act_(act),
        at_status_(std::move(status)),
        at_tip_(std::move(tip)),
        new_text1_(std::move(new_text1)) {}

  std::string Text1Text() override { return text1_; }
  void SetText1Text(std::string_view text) override { text1_ = text; }
  void SetStatus(std::string_view text) override {
    status_ = text;
    status_tip_.clear();
    statuses_.push_back(status_);
  }
  void SetStatusToolTip(std::string_view text) override { status_tip_ = text; }
  void SetProgress(float) override {}
  void SetProgressToolTip(std::string_view text) override { progress_tip_ = text; }
  void SetCommandCaption(std::string_view caption) override { caption_ = caption; }
  void SetCommandEnabled(bool) override {}

  bool PumpEvents() override {
    if (acted_ || act_ == Act::kNone || !status_.starts_with(at_status_) ||
        progress_tip_ != at_tip_) {
      return !closed_;
    }
    acted_ = true;
    if (act_ == Act::kEdit) text1_ = new_text1_;
    if (act_ == Act::kClose) closed_ = true;
    return !closed_;
  }

  void Print() const {
    // The window tests compare these lines as text: no line breaks inside.
    auto field = [](const char* key, const std::string& value) {
      std::string shown = value;
      for (char& c : shown) {
        if (c == '\n') c = ' ';
      }
      std::printf("%s=%s\n", key, shown.c_str());
    };
    field("label3", status_);
    field("label3_tooltip", status_tip_);
    field("progress_tooltip", progress_tip_);
    field("text1", text1_);
    field("command1", caption_);
    std::printf("acted=%d\n", acted_ ? 1 : 0);
  }

  const std::vector<std::string>& statuses() const { return statuses_; }

 private:
  std::string text1_;
  Act act_;
  std::string at_status_;
  std::string at_tip_;
  std::string new_text1_;
  bool acted_ = false;
  bool closed_ = false;
  std::string status_;
  std::string status_tip_;
  std::string progress_tip_;
  std::string caption_;
  std::vector<std::string> statuses_;
};

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  ActingWindow::Act act = ActingWindow::Act::kNone;
  if (args.size() == 5 && args[1] == "edit") {
    act = ActingWindow::Act::kEdit;
  } else if (args.size() == 4 && args[1] == "close") {
    act = ActingWindow::Act::kClose;
  } else if (args.size() != 1) {
    std::fprintf(stderr,
                 "usage: one_thread_run TEXT1 [edit STATUS TIP NEW_TEXT1 | "
                 "close STATUS TIP]\n");
    return 2;
  }
  const std::string none;
  ActingWindow window(args[0], act, args.size() > 2 ? args[2] : none,
                      args.size() > 3 ? args[3] : none, args.size() > 4 ? args[4] : none);
  std::unique_ptr<FileServices> files = NewDefaultFileServices();
  auto names = NewNameConverter(kDefaultCodePage);
  if (!names.ok()) {
    std::fprintf(stderr, "one_thread_run: %s\n", names.error().ToString().c_str());
    return 1;
  }
  UnpackButton button(window, *files, **names, /*jobs=*/1);
  if (!button.Click()) return 1;
  window.Print();
  if (const char* path = std::getenv("STATUS_TEXTS"); path != nullptr && *path) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
      std::fprintf(stderr, "one_thread_run: cannot write %s\n", path);
      return 1;
    }
    for (const std::string& s : window.statuses()) std::fprintf(f, "%s\n", s.c_str());
    std::fclose(f);
  }
  return 0;
}

}  // namespace
}  // namespace quarlex

int main(int argc, char** argv) { return quarlex::Main(argc, argv); }
