/*
 * Pins down two codecs by tables of exact results: a base64 pair that accepts only the strict
 * form, and a UTF-8 repair with its validity check. The tables also fix the wording and the
 * offsets of the decoder's faults.
 */
#include "dav/codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace pennark::dav {
namespace {

TEST(DavBase64Test, EncodesWithPadding) {
  // The last row needs an explicit length because it holds a NUL. Its bits give the symbols 62,
  // 63, 60 and 0, which covers + and /.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(DavBase64Test, RoundTripsRandomBytes) {
  // The fixed seed repeats the same inputs on every run; lengths go from 0 to 99.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(random() % 100, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(DavBase64Test, RefusesAnythingButStrictBase64) {
  // Offsets count from 0. A bad character is reported before a bad length: the row ending in a
  // line break has 10 characters, yet offset 8 is named. In Zh== the symbol h is 33, binary
  // 100001; its low four bits belong to no byte and must be zero.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\nYmFy", "invalid character 0x0A at offset 4"},
      {"Zm9vYmFy\r\n", "invalid character 0x0D at offset 8"},
      {" Zm9v", "invalid character 0x20 at offset 0"},
      {"Zm9-", "invalid character 0x2D at offset 3"},
      {"Zm9_", "invalid character 0x5F at offset 3"},
      {"Zm9vYg", "invalid length 6 (not a multiple of 4)"},
      {"Zg=", "invalid length 3 (not a multiple of 4)"},
      {"Zg==Zg==", "padding before the end at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zh==", "invalid last symbol 0x68 at offset 1"},
      {"Zm9=", "invalid last symbol 0x39 at offset 2"},
  };
  for (const auto& [text, fault] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), fault);
  }
}

TEST(DavUtf8Test, ReplacesEachMaximalInvalidSubpart) {
  // One mark for each longest run that could still have become a character: E4 B9 is one such run,
  // while C0 can start nothing, so C0 80 gives two.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"书", "书"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xB9", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one replacement
      {"\xE4\xB9x", "\xEF\xBF\xBDx"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), text);
    // Text counts as valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(bytes), bytes == text);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(bytes)));
  }
}

}  // namespace
}  // namespace pennark::dav
