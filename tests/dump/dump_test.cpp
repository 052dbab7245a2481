/*
 * Pins the exact bytes the dumper writes for nested maps, lists and texts, with and without
 * colour. Each test hands values to a dumper, which formats them into a sink that keeps the bytes
 * and counts the writes. Local map and text types get fixed display names through trait
 * specialisations, so the expected output can be spelled out in full. The later tests cover the
 * depth limit, the size of the pieces written and the reuse of one dumper.
 */
#include "dump/dump.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace {

// Stand-ins with the placeholder names of the documented example, ordered so the bytes are fixed.
struct TestText : std::string {
  using std::string::string;
};
// The inherited constructors let the tables below be written as nested braces.
struct TestRouter : std::map<std::string, TestText> {
  using std::map<std::string, TestText>::map;
};
struct TestTable : std::map<std::string, TestRouter> {
  using std::map<std::string, TestRouter>::map;
};

}  // namespace

// The specialisations must come before the first dump of these types, since specialising a
// template after it has been implicitly instantiated is ill-formed. That is why the unnamed
// namespace is closed here and opened again below.
template <>
struct dump::TypeName<TestText> {
  static constexpr std::string_view kName = "TEXT_TYPE";
};
template <>
struct dump::TypeName<TestRouter> {
  static constexpr std::string_view kName = "ROUTER_TYPE";
};
template <>
struct dump::TypeName<TestTable> {
  static constexpr std::string_view kName = "TABLE_TYPE";
};

namespace {

// Keeps a copy of the bytes from each call, and counts calls so that tests can check how output is
// grouped into writes.
class StringSink : public dump::Sink {
 public:
  void Write(std::string_view bytes) override {
    bytes_.append(bytes);
    ++writes_;
  }
  std::string bytes_;
  int writes_ = 0;
};

// A dumper with the standard settings writing to a string; no header unless a position is given.
class DumpTest : public ::testing::Test {
 protected:
  // The default source location suppresses the header. The result is copied while the dumper still
  // exists, so it relies on Dump having passed everything to the sink before returning, not on the
  // dumper's destructor.
  template <typename... Values>
  std::string Dump(bool colour, const Values&... values) {
    StringSink sink;
    dump::Settings settings;
    settings.colour = colour;
    dump::Dumper dumper(sink, settings);
    dumper.Dump(dump::SourceLocation(), values...);
    return sink.bytes_;
  }
};

const TestTable kExampleTable = {
    {"app1", {{"rule", "/one"}, {"service", "one"}}},
    {"app2", {{"rule", "/two"}}},
};

// The header contains the class name GoogleTest builds from the suite and test names, and the file
// name without its directory. Renaming the test or the file therefore changes the expected text.
TEST_F(DumpTest, WorkedExampleWithColourOff) {
  StringSink sink;
  dump::Dumper dumper(sink, dump::Settings{});
  // Taken once and used for both the dump and the expected header, so the line numbers agree
  // wherever this code moves.
  const auto where = dump::SourceLocation::current();
  dumper.Dump(where, kExampleTable);
  const std::string header =
      "PRINT AT {anonymous}::DumpTest_WorkedExampleWithColourOff_Test::"
      "TestBody(dump_test.cpp:" +
      std::to_string(where.line()) + ")\n";
  // The length of a map is its number of entries, that of a text its bytes. Every level adds two
  // spaces, and even the outermost closing brace is followed by a comma.
  EXPECT_EQ(sink.bytes_, header +
                             "TABLE_TYPE { #len=2\n"
                             "  \"app1\": ROUTER_TYPE { #len=2\n"
                             "    \"rule\": TEXT_TYPE(\"/one\"), #len=4\n"
                             "    \"service\": TEXT_TYPE(\"one\"), #len=3\n"
                             "  },\n"
                             "  \"app2\": ROUTER_TYPE { #len=1\n"
                             "    \"rule\": TEXT_TYPE(\"/two\"), #len=4\n"
                             "  },\n"
                             "},\n");
  // A dump this small must reach the sink in one write, not line by line.
  EXPECT_EQ(sink.writes_, 1);
}

TEST_F(DumpTest, WorkedExampleWithColourOn) {
  StringSink sink;
  dump::Settings settings;
  settings.colour = true;
  dump::Dumper dumper(sink, settings);
  const auto where = dump::SourceLocation::current();
  dumper.Dump(where, kExampleTable);
  const std::string header =
      "\x1b[0;35mPRINT AT {anonymous}::DumpTest_WorkedExampleWithColourOn_"
      "Test::TestBody(dump_test.cpp:" +
      std::to_string(where.line()) + ")\x1b[0m\n";
  // Map type names and text contents are green and length notes grey, each closed by its own
  // reset. Keys, punctuation and the type name of a text stay plain.
  EXPECT_EQ(sink.bytes_,
            header +
                "\x1b[0;32mTABLE_TYPE\x1b[0m { \x1b[0;90m#len=2\x1b[0m\n"
                "  \"app1\": \x1b[0;32mROUTER_TYPE\x1b[0m { \x1b[0;90m#len=2\x1b[0m\n"
                "    \"rule\": TEXT_TYPE(\"\x1b[0;32m/one\x1b[0m\"), \x1b[0;90m#len=4\x1b[0m\n"
                "    \"service\": TEXT_TYPE(\"\x1b[0;32mone\x1b[0m\"), \x1b[0;90m#len=3\x1b[0m\n"
                "  },\n"
                "  \"app2\": \x1b[0;32mROUTER_TYPE\x1b[0m { \x1b[0;90m#len=1\x1b[0m\n"
                "    \"rule\": TEXT_TYPE(\"\x1b[0;32m/two\x1b[0m\"), \x1b[0;90m#len=4\x1b[0m\n"
                "  },\n"
                "},\n");
}

// Covers both ways to lose the header: the setting is off although the position is known, then the
// setting keeps its default but the position is unknown.
TEST_F(DumpTest, HeaderOffOrUnknownPositionLeavesItOut) {
  StringSink sink;
  dump::Settings settings;
  settings.showHeader = false;
  dump::Dumper dumper(sink, settings);
  dumper.Dump(dump::SourceLocation::current(), TestText("x"));
  EXPECT_EQ(sink.bytes_, "TEXT_TYPE(\"x\"), #len=1\n");
  EXPECT_EQ(Dump(false, TestText("x")), "TEXT_TYPE(\"x\"), #len=1\n");
}

TEST_F(DumpTest, EdgeCases) {
  struct Row {
    const char* name;
    TestTable table;
    bool colour;
    std::string expected;
  };
  // Keys are escaped and values are not: the tab in the key becomes \t, while the value made of v,
  // a quote, a backslash and a tab is written raw as 4 bytes. Lengths count bytes, so the two-byte
  // character gives 2, and "<b>x</> " plus the four-byte escape sequence gives 8 + 4 = 12.
  const std::vector<Row> rows = {
      {"empty table", {}, false, "TABLE_TYPE { #len=0\n},\n"},
      {"router without fields",
       {{"app1", {}}},
       false,
       "TABLE_TYPE { #len=1\n  \"app1\": ROUTER_TYPE { #len=0\n  },\n},\n"},
      {"empty text",
       {{"a", {{"f", ""}}}},
       false,
       "TABLE_TYPE { #len=1\n  \"a\": ROUTER_TYPE { #len=1\n    \"f\": TEXT_TYPE(\"\"), "
       "#len=0\n  },\n},\n"},
      {"empty text, colour on: only the length note is coloured",
       {{"a", {{"f", ""}}}},
       true,
       "\x1b[0;32mTABLE_TYPE\x1b[0m { \x1b[0;90m#len=1\x1b[0m\n  \"a\": "
       "\x1b[0;32mROUTER_TYPE\x1b[0m { \x1b[0;90m#len=1\x1b[0m\n    \"f\": TEXT_TYPE(\"\"), "
       "\x1b[0;90m#len=0\x1b[0m\n  },\n},\n"},
      {"length in bytes",
       {{"a", {{"f", "\xc3\xa9"}}}},
       false,
       "TABLE_TYPE { #len=1\n  \"a\": ROUTER_TYPE { #len=1\n    \"f\": TEXT_TYPE(\"\xc3\xa9\"), "
       "#len=2\n  },\n},\n"},
      {"text with a line break and a quote is raw",
       {{"a", {{"f", "x\n\"y"}}}},
       false,
       "TABLE_TYPE { #len=1\n  \"a\": ROUTER_TYPE { #len=1\n    \"f\": TEXT_TYPE(\"x\n\"y\"), "
       "#len=4\n  },\n},\n"},
      {"keys are quoted, values are not",
       {{"a\"b\\c\td", {{"k1", "v\"\\\t"}}}},
       false,
       "TABLE_TYPE { #len=1\n  \"a\\\"b\\\\c\\td\": ROUTER_TYPE { #len=1\n    \"k1\": "
       "TEXT_TYPE(\"v\"\\\t\"), #len=4\n  },\n},\n"},
      {"markup and escape-like text kept",
       {{"<b>", {{"</>", "<b>x</> \x1b[1m"}}}},
       true,
       "\x1b[0;32mTABLE_TYPE\x1b[0m { \x1b[0;90m#len=1\x1b[0m\n  \"<b>\": "
       "\x1b[0;32mROUTER_TYPE\x1b[0m { \x1b[0;90m#len=1\x1b[0m\n    \"</>\": "
       "TEXT_TYPE(\"\x1b[0;32m<b>x</> \x1b[1m\x1b[0m\"), \x1b[0;90m#len=12\x1b[0m\n  },\n},\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Dump(row.colour, row.table), row.expected);
  }
}

TEST_F(DumpTest, ListsAndSeveralValues) {
  std::vector<std::string> list = {"a", "bc"};
  // Moves the capacity away from the size, so len=2 and cap=8 cannot be swapped unnoticed. The
  // array has a fixed size and reports it for both.
  list.reserve(8);
  const std::array<std::string, 1> fixed = {"z"};
  EXPECT_EQ(Dump(false, list, fixed),
            "std::vector<std::string> [ #len=2,cap=8\n"
            "  std::string(\"a\"), #len=1\n"
            "  std::string(\"bc\"), #len=2\n"
            "],\n"
            "std::array<std::string, 1> [ #len=1,cap=1\n"
            "  std::string(\"z\"), #len=1\n"
            "],\n");
  const std::map<std::string, std::vector<std::string>> nested = {{"k", {}}};
  // With colour on, a list's type name stays plain while a map's is green. An empty list still
  // gets its closing bracket on a line of its own.
  EXPECT_EQ(Dump(true, nested),
            "\x1b[0;32mstd::map<std::string, std::vector<std::string>>\x1b[0m { "
            "\x1b[0;90m#len=1\x1b[0m\n"
            "  \"k\": std::vector<std::string> [ \x1b[0;90m#len=0,cap=0\x1b[0m\n"
            "  ],\n"
            "},\n");
}

// Maps nested deeper than the limit show their short form on the key's line.
TEST_F(DumpTest, OverDepth) {
  using L6 = std::map<std::string, std::string>;
  using L5 = std::map<std::string, L6>;
  using L4 = std::map<std::string, L5>;
  using L3 = std::map<std::string, L4>;
  using L2 = std::map<std::string, L3>;
  using L1 = std::map<std::string, L2>;
  using L0 = std::map<std::string, L1>;
  // The outer map is at depth 0 and the value of key "5" at depth 5, the last level written in
  // full. The value of key "6" is at depth 6 and is replaced by its type name and the marker.
  const L0 deep = {{"1", {{"2", {{"3", {{"4", {{"5", {{"6", {{"k", "v"}}}}}}}}}}}}}};
  const std::string out = Dump(false, deep);
  EXPECT_NE(out.find("\n          \"5\": std::map<std::string, std::map<std::string, "
                     "std::string>> { #len=1\n"
                     "            \"6\": std::map<std::string, std::string>(!OVER MAX DEPTH!),\n"
                     "          },\n"),
            std::string::npos)
      << out;
  // The innermost key must not appear, as the cut-off map's contents are left out.
  EXPECT_EQ(out.find("\"k\""), std::string::npos);

  // An element of a list past the limit starts its own line, indented.
  using List = std::vector<std::string>;
  // Five maps put the list at depth 5, so its header is still written and its element, at depth 6,
  // is cut.
  const std::map<
      std::string,
      std::map<std::string,
               std::map<std::string, std::map<std::string, std::map<std::string, List>>>>>
      list = {{"1", {{"2", {{"3", {{"4", {{"5", List{"a"}}}}}}}}}}};
  const std::string listOut = Dump(false, list);
  EXPECT_NE(listOut.find("\n          \"5\": std::vector<std::string> [ #len=1,cap=1\n"
                         "            a(!OVER MAX DEPTH!),\n"
                         "          ],\n"),
            std::string::npos)
      << listOut;

  // A text just past the limit shows itself.
  const L1 texts = {{"1", {{"2", {{"3", {{"4", {{"5", {{"6", "deep"}}}}}}}}}}}};
  // The short form of a text is its bare content, without type name, quotes or length.
  EXPECT_NE(Dump(false, texts).find("\n            \"6\": deep(!OVER MAX DEPTH!),\n"),
            std::string::npos);
}

TEST_F(DumpTest, LargeDumpGoesOutInPiecesOfAtLeast4KiB) {
  std::map<std::string, std::string> big;
  for (int i = 0; i < 2000; ++i) big["key" + std::to_string(i)] = std::string(20, 'x');
  StringSink sink;
  dump::Dumper dumper(sink, dump::Settings{});
  dumper.Dump(dump::SourceLocation(), big);
  ASSERT_GT(sink.bytes_.size(), 40000U);
  // Allows one write for each full 4096 bytes plus one for the remainder: 40960 bytes would permit
  // at most 11 writes.
  EXPECT_LE(static_cast<size_t>(sink.writes_), sink.bytes_.size() / 4096 + 1);
  // A piece larger than the buffer is split across flushes, bytes unchanged.
  sink.bytes_.clear();
  // Reset along with the bytes, so the count below belongs to the second dump alone.
  sink.writes_ = 0;
  std::string huge(200000, 'y');
  // A line break deep inside the text checks that it comes through raw, wherever the pieces are
  // split.
  huge[70000] = '\n';
  dumper.Dump(dump::SourceLocation(), huge);
  EXPECT_EQ(sink.bytes_, "std::string(\"" + huge + "\"), #len=200000\n");
  // With its type name and length note the text comes to 200029 bytes, so four writes average
  // about 50000 bytes each.
  EXPECT_EQ(sink.writes_, 4);

  // The state is back at depth 0: a second dump is independent of the first.
  sink.bytes_.clear();
  // Uses the same dumper again: leftover indentation or unflushed bytes would show up in this
  // short result.
  dumper.Dump(dump::SourceLocation(), std::string("x"));
  EXPECT_EQ(sink.bytes_, "std::string(\"x\"), #len=1\n");
}

}  // namespace
