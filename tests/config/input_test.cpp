// The input check over every position of a word: a byte YAML does not allow is found wherever it
// stands after a run of plain text, and the bytes that are allowed never stop a load.
#include "config/input.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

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

}  // namespace
}  // namespace config
