#include "platform/name_converter.h"

#include <gtest/gtest.h>

namespace quarlex {
namespace {

TEST(Win32NameConverterTest, KeepsEveryByte) {
  auto conv = NewNameConverter(kDefaultCodePage);
  ASSERT_TRUE(conv.ok()) << conv.error().ToString();
  for (std::string name : {
           std::string("data\\texture\\a.bmp"),
           std::string(""),
           // "유저인터페이스" in CP949, and bytes no code page maps.
           std::string("\xC0\xAF\xC0\xFA\xC0\xCE\xC5\xCD\xC6\xE4\xC0\xCC\xBD\xBA"),
           std::string("a\xFF" "b\x80"),
           std::string("nul\0inside", 10),
       }) {
    EXPECT_EQ((*conv)->ToSystem(name), name);
  }
}

TEST(Win32NameConverterTest, AcceptsOnlyCodePagesTheSystemKnows) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"CP949", true},  {"cp1252", true}, {"1252", true},
      {"CP", false},    {"", false},      {"NO-SUCH-CODEPAGE-42", false},
      {"CP99999", false}, {"CP12a", false},
  };
  for (const auto& c : cases) {
    auto conv = NewNameConverter(c.name);
    EXPECT_EQ(conv.ok(), c.ok) << c.name;
    if (!conv.ok()) {
      EXPECT_EQ(conv.error().path, c.name);
    }
  }
}

}  // namespace
}  // namespace quarlex
