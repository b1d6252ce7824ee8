// The case-folding services hand every path they are given to the system
// folded by the rules they were made with: a call that took a path as it
// came would let a test pass over what a folding file system does.
#include "testkit/case_folding_file_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "testkit/test_tree.h"

namespace quarlex::testkit {
namespace {

namespace fs = std::filesystem;
using Folding = CaseFoldingFileServices::Folding;

// One call through the services with a path below "STRASSE/", which only
// the Unicode folding joins to the directory "straße/" on the disk; true
// when the call reached what is in "straße/" (`disk`).
struct PathCall {
  const char* name;
  std::function<bool(FileServices& files, const std::string& folded,
                     const fs::path& disk)>
      reached;
};

const PathCall kPathCalls[] = {
    {"Inspect",
     [](FileServices& files, const std::string& folded, const fs::path&) {
       auto found = files.Inspect(folded + "f", false);
       return found.ok() && found->has_value();
     }},
    {"FileExists",
     [](FileServices& files, const std::string& folded, const fs::path&) {
       auto exists = FileExists(files, folded + "f");
       return exists.ok() && *exists;
     }},
    {"OpenForReading",
     [](FileServices& files, const std::string& folded, const fs::path&) {
       return files.OpenForReading(folded + "f").ok();
     }},
    {"OpenIfRegularFile",
     [](FileServices& files, const std::string& folded, const fs::path&) {
       auto opened = files.OpenIfRegularFile(folded + "f");
       return opened.ok() && *opened != nullptr;
     }},
    {"OpenForAppending",
     [](FileServices& files, const std::string& folded, const fs::path& disk) {
       auto log = files.OpenForAppending(folded + "log");
       return log.ok() && (*log)->Close().ok() && fs::exists(disk / "log");
     }},
    {"BeginStage",
     [](FileServices& files, const std::string& folded, const fs::path& disk) {
       return ReplaceFile(files, folded + "g", {}).ok() && fs::exists(disk / "g");
     }},
    {"MakeDirectory",
     [](FileServices& files, const std::string& folded, const fs::path&) {
       auto made = files.MakeDirectory(folded);
       return made.ok() && made->kind == DirectoryOutcome::Kind::kAlreadyThere;
     }},
    {"RemoveEmptyDirectory",
     [](FileServices& files, const std::string& folded, const fs::path& disk) {
       return files.RemoveEmptyDirectory(folded + "empty/").ok() &&
              !fs::exists(disk / "empty");
     }},
    {"ConfineWritesBelow",
     [](FileServices& files, const std::string& folded, const fs::path&) {
       const bool confined = files.ConfineWritesBelow(folded).ok();
       return files.ConfineWritesBelow("").ok() && confined;
     }},
    {"FreeSpace", [](FileServices& files, const std::string& folded,
                     const fs::path&) { return files.FreeSpace(folded).ok(); }},
    {"SpaceOn", [](FileServices& files, const std::string& folded,
                   const fs::path&) { return files.SpaceOn(folded).ok(); }},
};

TEST(CaseFoldingFileServicesTest, EveryCallTakingAPathFoldsItByItsRules) {
  auto system = NewDefaultFileServices();
  for (const Folding folding : {Folding::kAscii, Folding::kUnicode}) {
    const bool unicode = folding == Folding::kUnicode;
    for (const PathCall& call : kPathCalls) {
      SCOPED_TRACE(std::string(call.name) + (unicode ? ", Unicode" : ", ASCII"));
      TempDir dir;
      const fs::path disk = dir.path() /
                            "stra\xC3\x9F"
                            "e";
      fs::create_directories(disk / "empty");
      WriteBytes(disk / "f", std::string_view("content"));
      CaseFoldingFileServices files(*system, folding);
      EXPECT_EQ(call.reached(files, dir.text() + "STRASSE/", disk), unicode);
    }
  }
}

}  // namespace
}  // namespace quarlex::testkit
