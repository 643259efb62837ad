#include "base/escape.h"

#include <string>

#include <gtest/gtest.h>

namespace qnh {
namespace {

TEST(EscapeTest, EachStyleEscapesWhatItsReadersNeed) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;    // kQuotedStyle
    std::string controls;  // kControlsStyle
  } cases[] = {
      {"plain", "file:/var/log/x", R"("file:/var/log/x")", "file:/var/log/x"},
      {"empty", "", R"("")", ""},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"(\x07\x08\x0c\n\r\t\x0b)"},
      {"other controls and DEL", std::string("\x1b[31m\0\x7f", 7), R"("\x1b[31m\x00\x7f")", R"(\x1b[31m\x00\x7f)"},
      {"valid UTF-8", "µs → ✓ 🦀", "\"µs → ✓ 🦀\"", "µs → ✓ 🦀"},
      {"C1 control U+0085", "a\xc2\x85z", "\"a\xc2\x85z\"", R"(a\u0085z)"},
      {"U+00A0 is no control", "a\xc2\xa0z", "\"a\xc2\xa0z\"", "a\xc2\xa0z"},
      {"invalid UTF-8", "a\xff\xc2z\xe2\x82", R"("a\xff\xc2z\xe2\x82")", "a\xff\xc2z\xe2\x82"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")", "\xc0\xaf\xed\xa0\x80"},
  };
  // Each case is checked in both styles, with its name streamed so a failure says which input
  // broke.
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.text), c.quoted) << c.name;
    EXPECT_EQ(Escape(c.text, kControlsStyle), c.controls) << c.name;
  }
}

}  // namespace
}  // namespace qnh
