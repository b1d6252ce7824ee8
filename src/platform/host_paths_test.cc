/*
 * Table-driven checks of the two path helpers. What counts as a separator depends on the system
 * the test is built for, so each case there carries both answers; BaseName has one expected result
 * for every system.
 */
#include "platform/host_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlex {
namespace {

TEST(IsHostSeparatorTest, BackslashSeparatesOnlyOnWindows) {
  struct Case {
    char c;
    bool posix, windows;
  };
  for (const Case& c : {Case{'/', true, true}, Case{'\\', false, true},
                        Case{':', false, false}, Case{'a', false, false}}) {
#ifdef _WIN32
    EXPECT_EQ(IsHostSeparator(c.c), c.windows) << c.c;
#else
    EXPECT_EQ(IsHostSeparator(c.c), c.posix) << c.c;
#endif
  }
  EXPECT_TRUE(IsHostSeparator(kHostSeparator));
}

TEST(BaseNameTest, TakesThePartAfterTheLastSeparator) {
  struct Case {
    std::string name, base;
  };
  // A trailing separator leaves nothing after it, so "dir\" gives an empty name.
  for (const Case& c :
       {Case{"data\\a.txt", "a.txt"}, Case{"data\\texture\\b.bmp", "b.bmp"},
        Case{"data/x/c.bmp", "c.bmp"}, Case{"plain.txt", "plain.txt"}, Case{"dir\\", ""},
        Case{"", ""}}) {
    EXPECT_EQ(BaseName(c.name), c.base) << c.name;
  }
}

}  // namespace
}  // namespace quarlex
