// Quoting as error texts and the dump's keys show it: escapes, controls, bytes outside UTF-8
// and code points that are not printable.
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuoteTest, EscapeTable) {
  const struct {
    std::string text;
    std::string quoted;
  } rows[] = {
      {"config", R"("config")"},
      {"app1", R"("app1")"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"[/srv/app/assets/config]", R"("[/srv/app/assets/config]")"},
      {"<b></>", R"("<b></>")"},
      {"\"\\", R"("\"\\")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"~", R"("~")"},  // the last printable ASCII byte
      {"caf\xC3\xA9 \xE2\x98\xBA", "\"caf\xC3\xA9 \xE2\x98\xBA\""},
      // Punctuation of every kind: initial and final (“q” «q»), connector, dash, open, close
      // and other.
      {"\xe2\x80\x9cq\xe2\x80\x9d \xc2\xabq\xc2\xbb",
       "\"\xe2\x80\x9cq\xe2\x80\x9d \xc2\xabq\xc2\xbb\""},
      {"\xe2\x80\xbf\xe2\x80\x93\xe3\x80\x8c\xe3\x80\x8d\xc2\xa1",
       "\"\xe2\x80\xbf\xe2\x80\x93\xe3\x80\x8c\xe3\x80\x8d\xc2\xa1\""},
      // Letters in title case, modifier and other letters; spacing and enclosing marks; a digit,
      // a letter number and a fraction; math and modifier symbols.
      {"\xc7\x85\xca\xb0\xe4\xb8\xad", "\"\xc7\x85\xca\xb0\xe4\xb8\xad\""},
      {"\xe0\xa4\x83\xe2\x83\x9d", "\"\xe0\xa4\x83\xe2\x83\x9d\""},
      {"\xd9\xa3\xe2\x85\xab\xc2\xbd", "\"\xd9\xa3\xe2\x85\xab\xc2\xbd\""},
      {"\xc2\xb1\xc2\xb4", "\"\xc2\xb1\xc2\xb4\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},   // é € 😀
      {"\xcc\x81", "\"\xcc\x81\""},                   // combining mark
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero-width space (format)
      {"\xef\xbf\xbf", R"("\uffff")"},                // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (format)
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},        // private use
      {"\xff", R"("\xff")"},                          // never valid
      {"\xc3", R"("\xc3")"},                          // cut short
      {"\xc3(", R"("\xc3(")"},                        // bad continuation
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"a\x80z", R"("a\x80z")"},                      // stray continuation
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(base::Quote(row.text), row.quoted);
  }
}

}  // namespace
