/*
 * Runs iconv on short strings and checks how far each call got, not only whether it failed.
 * Convert opens a converter, makes a single call and hands back the result, the error, the bytes
 * written and the input left over, which the table of cases then compares. Names that iconv_open
 * must refuse are tried separately.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

struct Outcome {
  size_t rc;
  int error;
  std::string out;
  size_t in_left;
};

Outcome Convert(const char* to, const char* from, const std::string& in,
                size_t room = 64) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to << " <- " << from;
  std::string out(room, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  errno = 0;
  const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  // Read before iconv_close and the string work below, which may change errno.
  const int error = errno;
  iconv_close(cd);
  // iconv lowers dst_left by what it writes: with 55 of 64 bytes left, the first 9 are kept.
  out.resize(out.size() - dst_left);
  return {rc, rc == static_cast<size_t>(-1) ? error : 0, out, src_left};
}

TEST(Win32IconvTest, ConvertsAndStopsExactlyAtTheFault) {
  const std::string korean_utf8 = "\xEC\x9C\xA0\xEC\xA0\x80";  // "유저"
  const std::string korean_cp949 = "\xC0\xAF\xC0\xFA";
  struct Case {
    const char* to;
    const char* from;
    std::string in;
    size_t room;
    int error;             // 0 for success
    std::string out;       // what was written before the call returned
    // Includes the character that failed: with room for 3, "ab" leaves one byte, the next
    // character needs three in UTF-8, so both two-byte characters stay unread, 4 bytes.
    size_t in_left;
  } cases[] = {
      {"CP949", "UTF-8", "data\\" + korean_utf8, 64, 0, "data\\" + korean_cp949, 0},
      {"UTF-8", "CP949", korean_cp949 + ".bmp", 64, 0, korean_utf8 + ".bmp", 0},
      {"UTF-8", "cp1252", "caf\xE9", 64, 0, "caf\xC3\xA9", 0},
      {"CP949", "UTF-8", "a\xFF" "b", 64, EILSEQ, "a", 2},        // not UTF-8
      {"CP949", "UTF-8", "a\xEC\x9C", 64, EINVAL, "a", 2},        // cut off
      {"CP1252", "UTF-8", "x" + korean_utf8, 64, EILSEQ, "x", 6}, // no such char
      {"UTF-8", "CP949", "ab" + korean_cp949, 3, E2BIG, "ab", 4}, // no room
  };
  for (const auto& c : cases) {
    const Outcome o = Convert(c.to, c.from, c.in, c.room);
    EXPECT_EQ(o.error, c.error) << c.to << " <- " << c.from << ": " << c.in;
    EXPECT_EQ(o.out, c.out) << c.in;
    EXPECT_EQ(o.in_left, c.in_left) << c.in;
  }
}

TEST(Win32IconvTest, UnknownEncodingsAreRefused) {
  for (const char* name : {"EBCDIC-FANCY", "CP", "CP99999", ""}) {
    errno = 0;
    EXPECT_EQ(iconv_open("UTF-8", name), reinterpret_cast<iconv_t>(-1)) << name;
    EXPECT_EQ(errno, EINVAL);
  }
}

}  // namespace
