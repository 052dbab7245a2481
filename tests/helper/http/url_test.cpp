// Path cleaning and percent coding of request targets.
#include "helper/http/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

// A trailing slash survives only when the input itself ends in one: "/a/b/../" gives "/a/", but
// "/a/b/.." gives "/a". Going up from the root stays at the root, and dots inside a longer name
// such as "..b" are ordinary characters.
TEST(CleanUrlPathTest, Table) {
  struct Row {
    std::string_view in, out;
  };
  const std::vector<Row> cases = {
      {"", "/"},           {"a/b", "/a/b"},        {"/", "/"},
      {"//", "/"},         {"/..", "/"},           {"/../..//a", "/a"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/a//", "/a/"},        {"/a/.", "/a"},
      {"/a/./", "/a/"},    {"/.a/..b", "/.a/..b"}, {"/a/b/c/../../d", "/a/d"},
      {"/./", "/"},        {"/a/..", "/"},         {"/a/../", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(helper::http::CleanUrlPath(c.in), c.out);
    // The router's shortcut must agree with the cleaning.
    EXPECT_EQ(helper::http::IsCleanUrlPath(c.in), c.in == c.out);
  }
}

TEST(PercentCodingTest, DecodeAndEncode) {
  std::string decoded;
  EXPECT_TRUE(helper::http::PercentDecode("/a%2Fb%00%e9%41", decoded));
  // The literal is split because \xe9 would otherwise take the A as another hex digit; the sv
  // suffix keeps the embedded NUL in the comparison.
  EXPECT_EQ(decoded,
            "/a/b\0\xe9"
            "A"sv);
  // An escape cut short fails, even after valid text, as does a non-hex digit.
  for (const std::string_view bad : {"%", "%4", "%G1", "/a%2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(helper::http::PercentDecode(bad, decoded));
  }
  std::string encoded;
  // The sv length includes the final NUL, which must come out as %00.
  helper::http::AppendEncodedPath("/aZ09-._~$&+,/:;=@ ?#%\"<>\\^`{|}\x7f\x80\xff\0"sv, encoded);
  EXPECT_EQ(encoded, "/aZ09-._~$&+,/:;=@%20%3F%23%25%22%3C%3E%5C%5E%60%7B%7C%7D%7F%80%FF%00");
}

// The parser's check of a target's escapes: each "%" needs two hex digits within the text given,
// whatever bytes follow it in memory.
TEST(PercentCodingTest, ValidEscapes) {
  const std::string_view withTail = "/a%41";
  struct Row {
    std::string_view raw;
    bool valid;
  };
  const std::vector<Row> cases = {
      {"", true},     {"/a%41%e9", true}, {"%4G", false},
      {"%G4", false}, {"%4", false},      {withTail.substr(0, 4), false},
      {"/a%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(helper::http::HasValidEscapes(c.raw), c.valid);
  }
}

}  // namespace
