// The input check over every position of a word: a byte YAML does not allow is found wherever it
// stands after a run of plain text, and the bytes that are allowed never stop a load.
#include "config/input.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "support/guarded_bytes.hpp"

namespace config {
namespace {

TEST(PrepareInputTest, EveryDisallowedByteIsFoundAtEveryOffset) {
  const std::array bad = {'\x00', '\x01', '\x08', '\x0B', '\x0C',
                          '\x1F', '\x7F', '\x80', '\xC0', '\xFF'};
  for (char b : bad) {
    for (size_t offset = 0; offset < 24; ++offset) {
      std::string text = "k: " + std::string(offset, 'x');
      text.push_back(b);
      text += std::string(20, 'y') + "\n";
      SCOPED_TRACE(std::to_string(static_cast<unsigned char>(b)) + " at " + std::to_string(offset));
      std::string storage;
      Result<std::string_view> prepared = PrepareInput(text, storage);
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.Error().code, ErrorCode::kEncoding);
      const std::string at = "line 1, column " + std::to_string(offset + 4) + ": ";
      EXPECT_EQ(prepared.Error().message.substr(0, at.size()), at) << prepared.Error().message;
    }
  }
}

TEST(PrepareInputTest, AllowedBytesPassAtEveryOffset) {
  for (char b : {'\t', '\n', '\r', ' ', '~', '!'}) {
    for (size_t offset = 0; offset < 24; ++offset) {
      std::string text = "k: " + std::string(offset, 'x');
      text.push_back(b);
      text += std::string(20, 'y') + "\xC3\xA9\n";
      SCOPED_TRACE(std::to_string(static_cast<unsigned char>(b)) + " at " + std::to_string(offset));
      std::string storage;
      Result<std::string_view> prepared = PrepareInput(text, storage);
      ASSERT_TRUE(prepared) << prepared.Error().message;
      EXPECT_EQ(*prepared, text);
    }
  }
}

// How the first bytes choose the encoding: a byte order mark, or the pattern of zero bytes that
// the first character leaves. Each input is handed over as a view of exactly its bytes, cut from
// a longer buffer, so a check that looks past the end sees a byte that would change the answer.
struct DetectCase {
  std::string_view name;
  std::string_view bytes;
  std::string_view text;   // the decoded text, when the input is accepted
  std::string_view error;  // a part of the message, when it is refused
};

TEST(PrepareInputTest, EncodingIsChosenByTheFirstBytes) {
  using namespace std::string_view_literals;
  const std::vector<DetectCase> cases = {
      {"UTF-32 BE mark alone", "\0\0\xFE\xFF"sv, "", ""},
      {"UTF-32 BE mark", "\0\0\xFE\xFF\0\0\0A"sv, "A", ""},
      {"UTF-32 BE mark cut short", "\0\0\xFE"sv, "", "control character U+0000"},
      {"UTF-32 BE without mark, last byte FF", "\0\0\0\xFF"sv, "\xC3\xBF", ""},
      {"UTF-32 LE mark", "\xFF\xFE\0\0A\0\0\0"sv, "A", ""},
      {"UTF-32 LE without mark, first byte FF", "\xFF\0\0\0"sv, "\xC3\xBF", ""},
      {"UTF-16 BE mark alone", "\xFE\xFF"sv, "", ""},
      {"UTF-16 BE mark", "\xFE\xFF\0A"sv, "A", ""},
      {"UTF-16 LE mark",
       "\xFF\xFE"
       "A\0"sv,
       "A", ""},
      {"FE second without FF first is UTF-8", "a\xFE"sv, "", "invalid UTF-8"},
      {"FF second without FE first is UTF-8", "a\xFF"sv, "", "invalid UTF-8"},
      {"FE alone", "\xFE"sv, "", "invalid UTF-8"},
      {"FE without FF second is UTF-8",
       "\xFE"
       "a"sv,
       "", "invalid UTF-8"},
      {"the UTF-8 mark cut short", "\xEF\xBB"sv, "", "invalid UTF-8"},
      {"UTF-8 mark",
       "\xEF\xBB\xBF"
       "a: b"sv,
       "a: b", ""},
      {"U+EEFF is no mark", "\xEE\xBB\xBF"sv, "\xEE\xBB\xBF", ""},
      {"U+FEBF is no mark", "\xEF\xBA\xBF"sv, "\xEF\xBA\xBF", ""},
      {"U+FF3F is no mark", "\xEF\xBC\xBF"sv, "\xEF\xBC\xBF", ""},
      {"F0 BB BF is no mark", "\xF0\xBB\xBF"sv, "", "invalid UTF-8"},
      {"EF BB C0 is no mark", "\xEF\xBB\xC0"sv, "", "invalid UTF-8"},
      {"U+FEFE and a stray byte are no mark", "\xEF\xBB\xBE\xBF"sv, "",
       "line 1, column 2: invalid UTF-8"},
      {"two zeros inside is UTF-16 LE", "A\0\0\x42"sv, "A\xE4\x88\x80", ""},
      {"UTF-16 LE without mark", "A\0"sv, "A", ""},
      {"UTF-16 BE without mark", "\0A"sv, "A", ""},
      {"three zeros are UTF-8", "\0\0\0"sv, "", "control character U+0000"},
      {"U+0080 is refused after decoding", "\x80\0"sv, "", "character not allowed"},
  };
  for (const DetectCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A byte past the end that would complete a mark if it were read.
    const std::string buffer = std::string(c.bytes) + "\xFF";
    // And the bytes where readable memory ends, so that a look past them crashes.
    const test::GuardedBytes guarded(c.bytes);
    for (const std::string_view bytes :
         {std::string_view(buffer).substr(0, c.bytes.size()), guarded.View()}) {
      std::string storage;
      Result<std::string_view> prepared = PrepareInput(bytes, storage);
      if (c.error.empty()) {
        ASSERT_TRUE(prepared) << prepared.Error().message;
        EXPECT_EQ(*prepared, c.text);
      } else {
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.Error().code, ErrorCode::kEncoding);
        EXPECT_NE(prepared.Error().message.find(c.error), std::string::npos)
            << prepared.Error().message;
      }
    }
  }
}

}  // namespace
}  // namespace config
