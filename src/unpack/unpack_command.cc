#include "unpack/unpack_command.h"

#include <cstdio>
#include <string>

#include "unpack/entry_names.h"

namespace quarlex {
namespace {

constexpr std::string_view kBusyCaption = "Unpacking...";
constexpr std::string_view kIdleCaption = "Unpack";
constexpr std::string_view kAllDone = "Decoded all Files, have fun";
constexpr int kLastArchiveNumber = 899;
constexpr const char* kNumberedPrefixes[] = {"edata", "jdata", "gdata"};

constexpr std::string_view kNoArchives = "no data.grf or numbered archives";

// Runs one archive and records its outcome. True when the command goes on.
// A failed run's status text gets the reason as its tool tip.
bool RunOne(const std::string& name, UnpackContext& context, CommandResult& result,
            const std::function<void(const ArchiveOutcome&)>& on_archive_done) {
  result.archives.push_back({name, UnpackArchive(name, context)});
  const Status& status = result.archives.back().status;
  if (!status.ok()) context.window->SetStatusToolTip(status.error().ToString());
  if (on_archive_done) on_archive_done(result.archives.back());
  return status.ok();
}

// Whether the character at `at` of `text` separates components.
bool IsTypedSeparator(std::string_view text, size_t at, NameRules rules,
                      TypedPathSeparators separators) {
  const char c = text[at];
  if (rules == NameRules::kWindows) {
    return c == '\\' || (c == '/' && separators == TypedPathSeparators::kCommandLine);
  }
  return c == '/' || (c == '\\' && at + 1 == text.size());
}

// Existence test of `name` in the directory Text1 names at this moment. A
// test the system cannot answer ends the command like a failed archive,
// with that archive's error text in the status line.
std::optional<bool> Probe(const std::string& name, UnpackContext& context,
                          CommandResult& result) {
  auto exists =
      FileExists(*context.files, JoinEntryPath(context.window->Text1Text(), name));
  if (exists.ok()) return *exists;
  result.error = exists.error();
  context.window->SetStatus(name + std::string(kAbortedStatus));
  context.window->SetStatusToolTip(result.error->ToString());
  return std::nullopt;
}

// Why a scan found no archive in the directory Text1 names: nothing, or no
// directory, is at that path, or the directory holds none. One that could
// not be looked at is told as holding none, with the system's reason as
// the tool tip.
void ReportNothingFound(UnpackContext& context, CommandResult& result) {
  WindowOps& window = *context.window;
  const std::string dir = window.Text1Text();
  auto found = context.files->Inspect(dir, /*follow_links=*/true);
  if (!found.ok()) {
    result.nothing_found = found.error();
    window.SetStatus(std::string(kNoArchives) + " in " + dir);
    window.SetStatusToolTip(found.error().ToString());
  } else if (found->has_value() && (*found)->kind == FileInfo::Kind::kDirectory) {
    result.nothing_found = Error{"find archives", dir, std::string(kNoArchives)};
    window.SetStatus(std::string(kNoArchives) + " in " + dir);
  } else {
    result.nothing_found = Error{"find directory", dir, "not found"};
    window.SetStatus("directory not found: " + dir);
  }
}

void RunDirectoryMode(UnpackContext& context, CommandResult& result,
                      const std::function<void(const ArchiveOutcome&)>& on_archive_done) {
  auto probe_and_run = [&](const std::string& name) {
    std::optional<bool> exists = Probe(name, context, result);
    if (!exists) return false;
    return !*exists || RunOne(name, context, result, on_archive_done);
  };
  if (!probe_and_run("data.grf")) return;
  for (int n = 0; n <= kLastArchiveNumber; ++n) {
    char number[4];
    std::snprintf(number, sizeof number, "%03d", n);
    for (const char* prefix : kNumberedPrefixes) {
      if (!probe_and_run(prefix + std::string(number) + ".grf")) return;
    }
  }
  if (result.archives.empty()) {
    ReportNothingFound(context, result);
    return;
  }
  result.closing_status = std::string(kAllDone);
  context.window->SetStatus(*result.closing_status);
}

void RunSingleFileMode(const std::string& text, UnpackContext& context,
                       CommandResult& result,
                       const std::function<void(const ArchiveOutcome&)>& on_archive_done,
                       TypedPathSeparators separators) {
  const size_t k = DirectoryPartLength(text, context.options.rules, separators);
  const std::string archive_name = text.substr(k);
  context.window->SetText1Text(text.substr(0, k));
  if (!RunOne(archive_name, context, result, on_archive_done)) return;
  result.closing_status = "Decoded " + archive_name + ", have fun";
  context.window->SetStatus(*result.closing_status);
}

}  // namespace

bool NamesDirectory(std::string_view text, NameRules rules,
                    TypedPathSeparators separators) {
  return !text.empty() && IsTypedSeparator(text, text.size() - 1, rules, separators);
}

size_t DirectoryPartLength(std::string_view text, NameRules rules,
                           TypedPathSeparators separators) {
  for (size_t i = text.size(); i > 0; --i) {
    if (IsTypedSeparator(text, i - 1, rules, separators)) return i;
  }
  return 0;
}

bool CommandResult::ok() const {
  if (error || nothing_found) return false;
  for (const ArchiveOutcome& a : archives) {
    if (!a.status.ok()) return false;
  }
  return true;
}

CommandResult RunUnpackCommand(
    UnpackContext& context,
    const std::function<void(const ArchiveOutcome&)>& on_archive_done,
    TypedPathSeparators separators) {
  WindowOps& window = *context.window;
  window.SetCommandCaption(kBusyCaption);
  window.SetCommandEnabled(false);
  CommandResult result;
  const std::string text = window.Text1Text();
  // The command's archives are one run; it ends with the command unless
  // the caller runs more.
  const bool caller_continues = context.continues_run;
  context.continues_run = true;
  if (NamesDirectory(text, context.options.rules, separators)) {
    RunDirectoryMode(context, result, on_archive_done);
  } else {
    RunSingleFileMode(text, context, result, on_archive_done, separators);
  }
  context.continues_run = caller_continues;
  if (!caller_continues) (void)context.files->ConfineWritesBelow("");
  window.SetCommandCaption(kIdleCaption);
  window.SetCommandEnabled(true);
  return result;
}

}  // namespace quarlex
