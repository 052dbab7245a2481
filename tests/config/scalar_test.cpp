/*
 * Table-driven checks of how a YAML scalar's text becomes a typed value, either by its form alone
 * through ResolvePlain or under a tag through ResolveTagged. Both give a Scalar whose kind says
 * how to read its 64 bits: as a signed or unsigned integer, as the pattern of a double, or as 0 or
 * 1 for a boolean. The loops therefore assert the kind before they interpret the bits. Times, tag
 * names, base64 and the text of non-text keys have tests of their own. The tests share no mutable
 * state, so their order does not matter, but a failed ASSERT ends its test and leaves the later
 * rows unchecked.
 */
#include "config/scalar.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "config/lexers.hpp"
#include "config/mapping.hpp"
#include "support/guarded_bytes.hpp"

namespace config {
namespace {

// Infinity compares equal to itself, so rows can hold it as an ordinary expected number, which a
// NaN could not be.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One double serves as the expected value for every numeric kind. Above 2^53 it can't hold every
// integer: 9223372036854775807.0 rounds to 2^63. Such rows settle the kind but not the last
// digits.
struct PlainCase {
  const char* text;
  Kind kind;
  double number;  // integers, floats and booleans; ignored for others
};

// Covers spelling, underscores, number bases, range limits and times. Text that nearly fits a form
// is expected to stay text rather than be an error.
TEST(ResolvePlainTest, EachRowOfTheTable) {
  // Neighbouring rows mark where one kind gives way to the next. A decimal goes from integer to
  // unsigned at 2^63 and to float at 2^64, but a hex number of 65 bits has no float reading and
  // stays text. Underscores vanish before the base is seen, so "0_12" is octal 012, which is 10. A
  // time with a T needs a zone, while the form with a space has none.
  const std::vector<PlainCase> cases = {
      {"", Kind::kNone, 0},
      {"~", Kind::kNone, 0},
      {"null", Kind::kNone, 0},
      {"Null", Kind::kNone, 0},
      {"NULL", Kind::kNone, 0},
      {"nULL", Kind::kText, 0},
      {"true", Kind::kBoolean, 1},
      {"True", Kind::kBoolean, 1},
      {"TRUE", Kind::kBoolean, 1},
      {"false", Kind::kBoolean, 0},
      {"False", Kind::kBoolean, 0},
      {"FALSE", Kind::kBoolean, 0},
      {"tRUE", Kind::kText, 0},
      {"yes", Kind::kText, 0},
      {"no", Kind::kText, 0},
      {"on", Kind::kText, 0},
      {"off", Kind::kText, 0},
      {".inf", Kind::kFloat, kInf},
      {".Inf", Kind::kFloat, kInf},
      {".INF", Kind::kFloat, kInf},
      {"+.inf", Kind::kFloat, kInf},
      {"+.Inf", Kind::kFloat, kInf},
      {"+.INF", Kind::kFloat, kInf},
      {"-.inf", Kind::kFloat, -kInf},
      {"-.Inf", Kind::kFloat, -kInf},
      {"-.INF", Kind::kFloat, -kInf},
      {".iNf", Kind::kText, 0},
      {".InF", Kind::kText, 0},
      {"+.iNF", Kind::kText, 0},
      {"-.INf", Kind::kText, 0},
      {"inf", Kind::kText, 0},
      {".nAn", Kind::kText, 0},
      {".Nan", Kind::kText, 0},
      {"+.nan", Kind::kText, 0},  // a not-a-number has no sign
      {"-.NaN", Kind::kText, 0},
      {"nan", Kind::kText, 0},
      {".5", Kind::kFloat, 0.5},
      {".5e2", Kind::kFloat, 50},
      {".5E-1", Kind::kFloat, 0.05},
      {".", Kind::kText, 0},
      {".e5", Kind::kText, 0},
      {"80", Kind::kInteger, 80},
      {"-80", Kind::kInteger, -80},
      {"+80", Kind::kInteger, 80},
      {"1_000", Kind::kInteger, 1000},
      {"-1_0", Kind::kInteger, -10},
      {"+_1", Kind::kInteger, 1},
      {"1_", Kind::kInteger, 1},
      {"1__0", Kind::kInteger, 10},
      {"0o1_7", Kind::kInteger, 15},
      {"0_x10", Kind::kInteger, 16},  // the "_" goes first, then 0x10 reads as hex
      {"0x1F", Kind::kInteger, 31},
      {"0X1f", Kind::kInteger, 31},
      {"0x_1_F", Kind::kInteger, 31},
      {"-0x10", Kind::kInteger, -16},
      {"0o17", Kind::kInteger, 15},
      {"0O17", Kind::kInteger, 15},
      {"0b101", Kind::kInteger, 5},
      {"0B1_01", Kind::kInteger, 5},
      {"012", Kind::kInteger, 10},
      {"0_12", Kind::kInteger, 10},
      {"0", Kind::kInteger, 0},
      {"-0", Kind::kInteger, 0},
      {"09", Kind::kFloat, 9},  // not octal, so not an integer; digits read as a float
      {"0x", Kind::kText, 0},
      {"0xG", Kind::kText, 0},
      {"0b2", Kind::kText, 0},
      {"0o18", Kind::kText, 0},
      {"0b", Kind::kText, 0},
      {"9223372036854775807", Kind::kInteger, 9223372036854775807.0},
      {"-9223372036854775808", Kind::kInteger, -9223372036854775808.0},
      {"9223372036854775808", Kind::kUnsigned, 9223372036854775808.0},
      {"18446744073709551615", Kind::kUnsigned, 18446744073709551615.0},
      {"0xFFFFFFFFFFFFFFFF", Kind::kUnsigned, 18446744073709551615.0},
      {"18446744073709551616", Kind::kFloat, 18446744073709551616.0},
      {"-9223372036854775809", Kind::kFloat, -9223372036854775809.0},
      {"0x10000000000000000", Kind::kText, 0},
      {"1.5", Kind::kFloat, 1.5},
      {"-1.5", Kind::kFloat, -1.5},
      {"+1.", Kind::kFloat, 1},
      {"1e3", Kind::kFloat, 1000},
      {"1_000.5", Kind::kFloat, 1000.5},
      {"1.0_5", Kind::kFloat, 1.05},
      {"1.5e1_0", Kind::kFloat, 1.5e10},
      {"1.5e-0_1", Kind::kFloat, 0.15},
      {"-_.5", Kind::kFloat, -0.5},
      {".5_5", Kind::kText, 0},  // a float that begins with its point keeps its "_"
      {".5e1_0", Kind::kText, 0},
      {"-.5", Kind::kFloat, -0.5},
      {"1e400", Kind::kFloat, kInf},
      {"1e-400", Kind::kFloat, 0},  // too small for a double: zero, not infinity
      {".1e-400", Kind::kFloat, 0},
      {"1e", Kind::kText, 0},
      {"1.5.5", Kind::kText, 0},
      {"+", Kind::kText, 0},
      {"-", Kind::kText, 0},
      {"1:30", Kind::kText, 0},
      {"1 2", Kind::kText, 0},
      {"_1", Kind::kText, 0},
      {"2001-12-14", Kind::kTime, 0},
      {"2001-1-4", Kind::kTime, 0},
      {"2001-12-14t21:59:43.10-05:00", Kind::kTime, 0},
      {"2001-12-14T21:59:43Z", Kind::kTime, 0},
      {"2001-12-14 21:59:43.10", Kind::kTime, 0},
      {"2001-12-14 21:59:43.10 -05:00", Kind::kText, 0},
      {"2001-12-14T21:59:43", Kind::kText, 0},  // a T needs a zone
      {"2001-02-29", Kind::kText, 0},
      {"2000-02-29", Kind::kTime, 0},
      {"2001-13-01", Kind::kText, 0},
      {"2001-012-14", Kind::kText, 0},
      {"201-12-14", Kind::kText, 0},
      {"2001-12-14T25:00:00Z", Kind::kText, 0},
      {"2001-12-14T24:00:00Z", Kind::kText, 0},
      {"2001-12-14 24:00:00", Kind::kText, 0},
      {"2001-12-14T23:60:00Z", Kind::kText, 0},
      {"2001-12-14T23:59:60Z", Kind::kText, 0},
      {"2001-12-14T23:59:59+24:00", Kind::kText, 0},
      {"2001-12-14T23:59:59-00:60", Kind::kText, 0},
      {"2001-12-14T23:59:59+23:59", Kind::kTime, 0},
      {"2001-12-14 1:02:3", Kind::kTime, 0},
      {"2001-12-14T21:59:43+5:00", Kind::kText, 0},
      {"2001-12-14T21:59:43-005:00", Kind::kText, 0},
      {"2001-12-14T21:59:43+05x00", Kind::kText, 0},
      {"2001-12-14T21:59:43x05:00", Kind::kText, 0},
      {"2001-12-14T21:59:43Zx", Kind::kText, 0},
      {"2001-12-14 21:59:43x", Kind::kText, 0},
      {"2001512-14", Kind::kText, 0},
      {"hello", Kind::kText, 0},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.text);
    Scalar s = ResolvePlain(c.text);
    // This has to stop the test on a mismatch, since the switch below reads the bits by the
    // expected kind and would report nonsense for another one.
    ASSERT_EQ(s.kind, c.kind) << KindName(s.kind);
    switch (c.kind) {
      case Kind::kInteger:
        // The step through int64_t restores the sign. For "-80" the bits hold 2^64 - 80, and
        // converting them straight to double would give about 1.8e19.
        EXPECT_EQ(static_cast<double>(static_cast<int64_t>(s.bits)), c.number);
        break;
      case Kind::kUnsigned:
        EXPECT_EQ(static_cast<double>(s.bits), c.number);
        break;
      case Kind::kFloat:
        // The comparison is exact, so "1.0_5" must give the very double that the literal 1.05
        // gives. It can't tell -0.0 from 0.0; the range test below looks at the sign.
        EXPECT_EQ(std::bit_cast<double>(s.bits), c.number);
        break;
      case Kind::kBoolean:
        EXPECT_EQ(static_cast<double>(s.bits), c.number);
        break;
      // Nulls, text and times are checked by kind alone here; the instants of times are compared
      // in ParseTimeTest.
      default:
        break;
    }
  }
  // A NaN is unequal to everything, itself included, so these spellings can't be rows of the table
  // and are tested with isnan, on both the plain and the tagged path.
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    Scalar s = ResolvePlain(nan);
    ASSERT_EQ(s.kind, Kind::kFloat) << nan;
    EXPECT_TRUE(std::isnan(std::bit_cast<double>(s.bits))) << nan;
    Scalar tagged;
    ASSERT_TRUE(ResolveTagged(Tag::kFloat, nan, tagged)) << nan;
    EXPECT_TRUE(std::isnan(std::bit_cast<double>(tagged.bits))) << nan;
  }
  // Integer comparisons at the limits catch an error of one that the table's doubles would round
  // away.
  EXPECT_EQ(ResolvePlain("9223372036854775807").bits, 9223372036854775807u);
  EXPECT_EQ(static_cast<int64_t>(ResolvePlain("-9223372036854775808").bits),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ResolvePlain("18446744073709551615").bits, 18446744073709551615u);
}

// A decimal beyond the range of a double is an infinity when it is too large and zero when it is
// too small, however it is written.
TEST(ParseFloatTest, OutOfRangeByMagnitude) {
  // Four hundred zeros exceed the decimal range of a double, which ends near 1e308 and 4.9e-324. A
  // "1" before them is 1e400, and "e-10" only lowers that to 1e390, still infinite. After "0."
  // they make 1e-401, and "e10" only raises that to 1e-391, still zero.
  const std::string zeros(400, '0');
  // The text is a std::string because several rows are assembled at run time; a const char* into
  // such a temporary would dangle.
  struct Row {
    std::string text;
    double value;
  };
  const std::vector<Row> cases = {
      {"1e-400", 0.0},  // too small: zero, its sign kept
      {"-1e-400", -0.0},
      {"1e400", kInf},  // too large: an infinity of its sign
      {"1e+400", kInf},
      {"-1e400", -kInf},
      {"0." + zeros + "1", 0.0},  // out of range by its digits, without an exponent
      {"0." + zeros + "1e10", 0.0},
      {"1" + zeros, kInf},
      {"1" + zeros + "e-10", kInf},
      {"4.9e-324", 4.9e-324},  // the smallest subnormal still reads
      // 1e-500: the written digits and the exponent are both far larger than the result.
      {"1" + std::string(1500, '0') + "e-2000", 0.0},
  };
  for (const auto& c : cases) {
    // The longest text has 1507 bytes, so the trace shows its first twelve characters and its
    // size.
    SCOPED_TRACE(c.text.substr(0, 12) + "... (" + std::to_string(c.text.size()) + " bytes)");
    const Scalar plain = ResolvePlain(c.text);
    ASSERT_EQ(plain.kind, Kind::kFloat) << KindName(plain.kind);
    const auto value = std::bit_cast<double>(plain.bits);
    EXPECT_EQ(value, c.value);
    // Needed beside the comparison above because -0.0 == 0.0 holds: "-1e-400" would otherwise pass
    // with its sign lost.
    EXPECT_EQ(std::signbit(value), std::signbit(c.value));
    Scalar tagged;
    ASSERT_TRUE(ResolveTagged(Tag::kFloat, c.text, tagged));
    // Comparing patterns instead of doubles makes the tagged path agree on the sign of zero as
    // well.
    EXPECT_EQ(tagged.bits, plain.bits);
  }
}

// A Time is listed as seconds since 1970 in UTC, nanoseconds, and the zone's offset in seconds.
// Text without a zone counts as UTC, and instants before 1970 are negative.
TEST(ParseTimeTest, InstantAndZone) {
  struct Case {
    const char* text;
    Time time;
  };
  // The offset is subtracted to reach UTC. 21:59:43 on 2001-12-14 is 1008288000 + 79183 =
  // 1008367183, and with -05:00 it becomes 1008367183 + 18000 = 1008385183. A fraction is scaled
  // to nanoseconds, so ".10" is 100000000, and twelve digits leave just the first nine.
  const std::vector<Case> cases = {
      {"1970-01-01", {0, 0, 0}},
      {"2001-12-14", {1008288000, 0, 0}},
      {"2001-12-14T21:59:43.10-05:00", {1008385183, 100000000, -18000}},
      {"2001-12-14t21:59:43,5Z", {1008367183, 500000000, 0}},
      {"2001-12-14 21:59:43.123456789123", {1008367183, 123456789, 0}},
      {"2001-12-14 21:59:43", {1008367183, 0, 0}},
      {"2001-12-15T02:59:43+01:30", {1008379783, 0, 5400}},
      // Offsets with minutes: the sign covers the minutes too, also with no hours.
      {"2001-12-14T21:59:43+05:45", {1008367183 - 20700, 0, 20700}},
      {"2001-12-14T21:59:43-05:45", {1008367183 + 20700, 0, -20700}},
      {"2001-12-14T21:59:43+00:30", {1008367183 - 1800, 0, 1800}},
      {"2001-12-14T21:59:43-00:30", {1008367183 + 1800, 0, -1800}},
      {"2001-12-14T21:59:43.5-00:01", {1008367183 + 60, 500000000, -60}},
      {"1969-12-31T23:59:59Z", {-1, 0, 0}},
      // One digit of month, day, hour, minute or second, the last one at the end of the text.
      {"2001-1-2 3:4:5", {978404645, 0, 0}},
      {"2001-12-14 21:59:4", {1008367144, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Time t;
    ASSERT_TRUE(ParseTime(c.text, t));
    EXPECT_EQ(t, c.time);
    // The same text as a view cut from a longer one: what follows its end is not read.
    const std::string longer = std::string(c.text) + ".5:";
    Time cut;
    // The 3 is the length of the ".5:" tail and must change with it. The tail could continue a
    // time: read on after "21:59:43", it would add half a second.
    ASSERT_TRUE(ParseTime(std::string_view(longer).substr(0, longer.size() - 3), cut));
    EXPECT_EQ(cut, c.time);
    // And the text where readable memory ends.
    const test::GuardedBytes guarded(c.text);
    Time atEnd;
    // The cut view reveals an overrun only if it changes the result; here even a read whose byte
    // is then ignored faults.
    ASSERT_TRUE(ParseTime(guarded.View(), atEnd));
    EXPECT_EQ(atEnd, c.time);
  }
}

// When fits is false the kind and number are placeholders that nothing compares. For nulls and
// times the number is unused too.
struct TagCase {
  Tag tag;
  const char* text;
  bool fits;
  Kind kind;
  double number;
};

// A tag overrides what the form suggests, yet the text must still suit it. "3" is an integer when
// plain but a double under the float tag, and "012" is read as octal first and so becomes 10.0,
// not 12.0. "1.5" is refused as an integer rather than truncated.
TEST(ResolveTaggedTest, StandardTagsForceTheirKind) {
  const std::vector<TagCase> cases = {
      {Tag::kInt, "80", true, Kind::kInteger, 80},
      {Tag::kInt, "0x10", true, Kind::kInteger, 16},
      {Tag::kInt, "18446744073709551615", true, Kind::kUnsigned, 18446744073709551615.0},
      {Tag::kInt, "18446744073709551616", false, Kind::kNone, 0},
      {Tag::kInt, "1.5", false, Kind::kNone, 0},
      {Tag::kInt, "", false, Kind::kNone, 0},
      {Tag::kInt, "abc", false, Kind::kNone, 0},
      {Tag::kFloat, "1.5", true, Kind::kFloat, 1.5},
      {Tag::kFloat, "3", true, Kind::kFloat, 3},
      {Tag::kFloat, "012", true, Kind::kFloat, 10},
      {Tag::kFloat, "0x10", true, Kind::kFloat, 16},
      {Tag::kFloat, "-3", true, Kind::kFloat, -3},
      {Tag::kFloat, "18446744073709551615", true, Kind::kFloat, 18446744073709551615.0},
      {Tag::kFloat, "-.inf", true, Kind::kFloat, -kInf},
      {Tag::kFloat, ".INF", true, Kind::kFloat, kInf},
      {Tag::kFloat, "+.Inf", true, Kind::kFloat, kInf},
      {Tag::kFloat, ".iNF", false, Kind::kNone, 0},
      {Tag::kFloat, "-.nan", false, Kind::kNone, 0},
      {Tag::kFloat, "1_0.2_5", true, Kind::kFloat, 10.25},
      {Tag::kFloat, "abc", false, Kind::kNone, 0},
      {Tag::kBool, "True", true, Kind::kBoolean, 1},
      {Tag::kBool, "FALSE", true, Kind::kBoolean, 0},
      {Tag::kBool, "yes", false, Kind::kNone, 0},
      {Tag::kNull, "", true, Kind::kNone, 0},
      {Tag::kNull, "~", true, Kind::kNone, 0},
      {Tag::kNull, "nothing", false, Kind::kNone, 0},
      {Tag::kTimestamp, "2001-12-14", true, Kind::kTime, 0},
      {Tag::kTimestamp, "yesterday", false, Kind::kNone, 0},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.text);
    Scalar s;
    ASSERT_EQ(ResolveTagged(c.tag, c.text, s), c.fits);
    // After a refusal the test asks nothing of the Scalar's contents.
    if (!c.fits) continue;
    ASSERT_EQ(s.kind, c.kind);
    if (c.kind == Kind::kFloat) {
      EXPECT_EQ(std::bit_cast<double>(s.bits), c.number);
    }
    if (c.kind == Kind::kInteger) {
      EXPECT_EQ(static_cast<double>(static_cast<int64_t>(s.bits)), c.number);
    }
    if (c.kind == Kind::kUnsigned || c.kind == Kind::kBoolean) {
      EXPECT_EQ(static_cast<double>(s.bits), c.number);
    }
  }
}

// Expects full tag names, not the "!!str" shorthand. An empty tag and a lone "!" both count as
// none, and a name without a scalar kind of its own, such as map, falls under kOther together with
// local tags.
TEST(ClassifyTagTest, FullTagNames) {
  EXPECT_EQ(ClassifyTag(""), Tag::kNone);
  EXPECT_EQ(ClassifyTag("!"), Tag::kNone);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:str"), Tag::kStr);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:binary"), Tag::kBinary);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:timestamp"), Tag::kTimestamp);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:map"), Tag::kOther);
  EXPECT_EQ(ClassifyTag("!local"), Tag::kOther);
}

// Line breaks inside the text are skipped, but padding is mandatory and the unused low bits must
// be zero. In "aGVsbB==" the last group carries 12 bits for one byte, and "B" is 1, so the four
// spare bits are 0001 and the text is refused; with "A" they are 0000 and it decodes to "hell".
TEST(DecodeBase64Test, ValidAndInvalid) {
  struct Case {
    const char* text;
    bool ok;
    // Compared as a C string, so a row whose decoded bytes contain a zero would be cut short there
    // and need a type with a length.
    const char* decoded;
  };
  const std::vector<Case> cases = {
      {"aGVsbG8=", true, "hello"},
      {"aGVs\nbG8h", true,
       "hell"
       "o!"},
      {"aGVsbA==", true, "hell"},
      {"", true, ""},
      {"aGVsbG8", false, ""},
      {"aGVsbG8==", false, ""},
      {"aG=sbG8=", false, ""},
      {"aGVsbA=A", false, ""},
      {"a*==", false, ""},
      {"aGVsbB==", false, ""},  // leftover bits not zero
      {"YQ==", true, "a"},
      {"+/8=", true, "\xfb\xff"},
      // Padding stands for the one or two bytes missing from a last group: never more.
      {"====", false, ""},
      {"aGVs====", false, ""},
      {"a===", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    ASSERT_EQ(DecodeBase64(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.decoded);
    }
  }
}

// A key's text comes from the resolved value, so its spelling is lost: "0x10" becomes "16" and
// "1.50" becomes "1.5".
TEST(KeyTextTest, NonTextKeys) {
  EXPECT_EQ(KeyText(ResolvePlain("0x10")), "16");
  EXPECT_EQ(KeyText(ResolvePlain("-5")), "-5");
  // Read as signed, these bits would print as -1.
  EXPECT_EQ(KeyText(ResolvePlain("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(KeyText(ResolvePlain("true")), "true");
  EXPECT_EQ(KeyText(ResolvePlain("1.50")), "1.5");
  // Floats are written without an exponent, whether large or small, and a whole number gets no
  // decimal point.
  EXPECT_EQ(KeyText(ResolvePlain("1e3")), "1000");
  EXPECT_EQ(KeyText(ResolvePlain("1e-7")), "0.0000001");
  EXPECT_EQ(KeyText(ResolvePlain("-.inf")), "-Inf");
  EXPECT_EQ(KeyText(ResolvePlain("~")), "");
}

}  // namespace
}  // namespace config
