// For the command line's tests: standard output and error as temporary
// files, and the text each received.
#ifndef QUARLEX_CLI_CAPTURED_OUTPUT_H_
#define QUARLEX_CLI_CAPTURED_OUTPUT_H_

#include <cstdio>
#include <string>

namespace quarlex {

class CapturedOutput {
 public:
  CapturedOutput() : out_(std::tmpfile()), err_(std::tmpfile()) {}
  ~CapturedOutput() {
    std::fclose(out_);
    std::fclose(err_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::FILE* out_file() const { return out_; }
  std::FILE* err_file() const { return err_; }
  std::string out() const { return Read(out_); }
  std::string err() const { return Read(err_); }

 private:
  static std::string Read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace quarlex

#endif  // QUARLEX_CLI_CAPTURED_OUTPUT_H_
