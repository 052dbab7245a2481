// The YAML reader through Config::LoadBytes: what each form becomes, what is refused and why,
// key text, merge precedence, folding, and the limits against hostile input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/scalar.hpp"
#include "config/scalar_text.hpp"
#include "support/guarded_bytes.hpp"

namespace config {
namespace {

// LoadBytes returns an error when it fails and nothing when it succeeds, so a true result means
// failure. EXPECT is used because ASSERT cannot return from a function with a result; after a
// failed load the test goes on with an empty configuration.
std::unique_ptr<Config> LoadOk(std::string_view yaml) {
  auto cfg = std::make_unique<Config>();
  auto err = cfg->LoadBytes(yaml);
  EXPECT_FALSE(err) << err->message;
  return cfg;
}

// The placeholder makes a load that should have failed show up as a readable mismatch, both where
// the whole message is compared and where a part of it is searched for.
std::string LoadError(std::string_view yaml) {
  Config cfg;
  auto err = cfg.LoadBytes(yaml);
  return err ? err->message : "<loaded>";
}

struct KindCase {
  const char* yaml;  // a document with the key v
  Kind kind;
  const char* text;  // for text values
};

TEST(ReaderKindsTest, StyleAndTagDecideTheKind) {
  const std::vector<KindCase> cases = {
      {"v: 80", Kind::kInteger, ""},
      {"v: '80'", Kind::kText, "80"},
      {"v: \"80\"", Kind::kText, "80"},
      {"v: |\n  80\n", Kind::kText, "80\n"},
      {"v: >-\n  80\n", Kind::kText, "80"},
      {"v: true", Kind::kBoolean, ""},
      {"v: 'true'", Kind::kText, "true"},
      {"v: 1.5", Kind::kFloat, ""},
      {"v: ~", Kind::kNone, ""},
      {"v:", Kind::kNone, ""},
      {"v: '~'", Kind::kText, "~"},
      {"v: 2001-12-14", Kind::kTime, ""},
      {"v: '2001-12-14'", Kind::kText, "2001-12-14"},
      {"v: yes", Kind::kText, "yes"},
      {"v: off", Kind::kText, "off"},
      {"v: 1:30", Kind::kText, "1:30"},
      {"v: 18446744073709551615", Kind::kUnsigned, ""},
      {"v: !!str 80", Kind::kText, "80"},
      {"v: !!str", Kind::kText, ""},
      {"v: !!binary aGVsbG8=", Kind::kText, "hello"},
      {"v: !!binary |\n  aGVs\n  bG8=\n", Kind::kText, "hello"},
      {"v: !!int '80'", Kind::kInteger, ""},
      {"v: !!float 3", Kind::kFloat, ""},
      {"v: !!bool \"true\"", Kind::kBoolean, ""},
      {"v: !!null ''", Kind::kNone, ""},
      {"v: !!timestamp '2001-12-14'", Kind::kTime, ""},
      {"v: !!float '.INF'", Kind::kFloat, ""},
      {"v: !!float \"-1_0.5\"", Kind::kFloat, ""},
      {"v: !!null \"~\"", Kind::kNone, ""},
      {"v: !!str ~", Kind::kText, "~"},
      {"v: !!str .NaN", Kind::kText, ".NaN"},
      {"v: !!str <<", Kind::kText, "<<"},
      {"v: ! '<<'", Kind::kText, "<<"},
      {"v: ! 80", Kind::kInteger, ""},
      {"v: !local 80", Kind::kText, "80"},
      {"v: !!map 80", Kind::kText, "80"},
      {"%TAG !e! tag:example.com,2000:\n---\nv: !e!x 80", Kind::kText, "80"},
      {"v: [a, 1]", Kind::kList, ""},
      {"v: {a: 1}", Kind::kTable, ""},
      {"v: !!set {a: 1}", Kind::kTable, ""},
      {"v: 'it''s'", Kind::kText, "it's"},
      {"v: 'a\n  b\n\n  c  '", Kind::kText, "a b\nc  "},
      {R"(v: "tab\there \u263A")", Kind::kText, "tab\there \xE2\x98\xBA"},
      {"v: plain\n  folded", Kind::kText, "plain folded"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = LoadOk(c.yaml);
    Value v = cfg->Lookup("v");
    ASSERT_EQ(v.kind() == Kind::kNone ? Kind::kNone : v.kind(), c.kind) << KindName(v.kind());
    if (c.kind == Kind::kText) {
      EXPECT_EQ(v.AsText(), c.text);
    }
  }
  // A stored null is a key of its table, looked up as none.
  auto cfg = LoadOk("v: ~\n");
  EXPECT_EQ(cfg->LeafKeys().size(), 1u);
}

TEST(ReaderKindsTest, Values) {
  auto cfg = LoadOk(
      "i: -0x10\nu: 0xFFFFFFFFFFFFFFFF\nf: 1_000.5\nb: False\nt: 2001-12-14T21:59:43.10-05:00\n"
      "n: .nan\nl: [1, [2, 3]]\nd: 1970-01-02\nm: {x: 1}\n");
  EXPECT_EQ(cfg->Lookup("i").AsInteger(), -16);
  EXPECT_EQ(cfg->Lookup("u").AsUnsigned(), 18446744073709551615u);
  EXPECT_EQ(cfg->Lookup("f").AsFloat(), 1000.5);
  EXPECT_FALSE(cfg->Lookup("b").AsBoolean());
  EXPECT_EQ(cfg->Lookup("b").kind(), Kind::kBoolean);
  EXPECT_EQ(cfg->Lookup("t").AsTime(), (Time{1008385183, 100000000, -18000}));
  EXPECT_EQ(cfg->Lookup("d").AsTime(), (Time{86400, 0, 0}));
  EXPECT_EQ(cfg->Lookup("i").AsTime(), (Time{0, 0, 0}));  // zero for another kind
  EXPECT_FALSE(cfg->Lookup("i").AsBoolean());
  EXPECT_TRUE(std::isnan(cfg->Lookup("n").AsFloat()));
  Value l = cfg->Lookup("l");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l.At(0).AsInteger(), 1);
  EXPECT_EQ(l.At(1).At(1).AsInteger(), 3);
  EXPECT_TRUE(l.At(2).IsNone());
  EXPECT_EQ(cfg->Lookup("l.1.0").AsInteger(), 2);
  // Entries by position: past the end, and of a list, there are none.
  Value m = cfg->Lookup("m");
  EXPECT_EQ(m.KeyAt(0), "x");
  EXPECT_EQ(m.ValueAt(0).AsInteger(), 1);
  EXPECT_EQ(m.KeyAt(1), "");
  EXPECT_TRUE(m.ValueAt(1).IsNone());
  EXPECT_EQ(l.KeyAt(0), "");
  EXPECT_TRUE(l.ValueAt(0).IsNone());
}

// A document given as a view is read to the view's end, whatever bytes follow it in memory.
TEST(ReaderDocumentTest, OnlyTheBytesOfTheViewAreRead) {
  struct Row {
    const char* buffer;
    size_t length;
    double value;
  };
  // The views end inside a number whose next bytes would also fit it. Read too far, the rows would
  // give 0.5123, 500 and 1500 in place of 0.5, 0.5 and 1.5, so a conversion that runs up to a
  // terminating NUL fails here.
  const std::vector<Row> rows = {
      {"v: .5123", 5, 0.5},
      {"v: .5e3", 5, 0.5},
      {"v: 1.5e3", 6, 1.5},
  };
  for (const Row& row : rows) {
    const std::string_view yaml(row.buffer, row.length);
    SCOPED_TRACE(yaml);
    auto cfg = LoadOk(yaml);
    ASSERT_EQ(cfg->Lookup("v").kind(), Kind::kFloat);
    EXPECT_EQ(cfg->Lookup("v").AsFloat(), row.value);
  }
}

TEST(ReaderDocumentTest, EmptyAndNullDocumentsGiveAnEmptyTable) {
  // Null roots count as empty in several spellings, and so do a bare anchor and a byte order mark
  // with nothing after it. In the last row the first document is empty and the broken one behind
  // it is not looked at.
  for (const char* yaml : {"", "# only a comment\n", "~", "---\n", "--- ~\n...\n", "null",
                           "!!null ''", "&anchor", "\xEF\xBB\xBF", "---\n--- [\n"}) {
    SCOPED_TRACE(yaml);
    auto cfg = LoadOk(yaml);
    EXPECT_TRUE(cfg->LeafKeys().empty());
    // The empty string does not stand for the root table: it asks for a key that is itself empty,
    // and there is none here.
    EXPECT_EQ(cfg->Lookup("").kind(), Kind::kNone);
  }
  // An empty view that points nowhere is an empty document too.
  EXPECT_TRUE(LoadOk(std::string_view())->LeafKeys().empty());
}

TEST(ReaderDocumentTest, OnlyTheFirstDocumentIsRead) {
  auto cfg = LoadOk("a: 1\n---\nb: 2\n");
  EXPECT_EQ(cfg->Lookup("a").AsInteger(), 1);
  EXPECT_TRUE(cfg->Lookup("b").IsNone());
  // A later document is never looked at, broken or not.
  LoadOk("a: 1\n--- [unclosed\n");
  // After the end marker "..." even bytes that could not start a document cause no error.
  LoadOk("a: 1\n...\n%%%% not yaml at all {{{\n");
}

// The unnamed namespace lets this type share its name with the one in the tree builder's test.
struct ErrorCase {
  const char* yaml;
  const char* error;  // the whole message
};

TEST(ReaderErrorTest, RejectedFilesSayWhyAndWhere) {
  // Columns start at 1 and point at the content, after a tag, an opening quote or the star of an
  // alias: in "v: !!int abc" the text abc begins at column 10, and in "*x" the name begins at 2.
  // Keys that collide after conversion are reported where their mapping begins, a key written
  // twice at its second place. The escape "\xff" inside double quotes is valid YAML, while the raw
  // byte FF at column 11 is not. An unclosed bracket is reported where the input ends.
  const std::vector<ErrorCase> cases = {
      {"a: 1\n b: 2\n", "While parsing config: line 1, column 4: invalid multiline plain key"},
      {"a: 1\nx: @y\n",
       "While parsing config: line 2, column 4: plain scalar cannot start with '@'"},
      {"- a\n- b\n", "While parsing config: line 1, column 1: the document root is not a mapping"},
      {"just text\n", "While parsing config: line 1, column 1: the document root is not a mapping"},
      {"'~'\n", "While parsing config: line 1, column 2: the document root is not a mapping"},
      {"*x\n", "While parsing config: line 1, column 2: unknown anchor \"x\""},
      {"a: 1\nb: 2\na: 3\n", "While parsing config: line 3, column 1: key \"a\" written twice"},
      {"a: 1\n'a': {}\n", "While parsing config: line 2, column 2: key \"a\" written twice"},
      {"a: &k k\nm:\n  k: 1\n  *k : 2\n",
       "While parsing config: line 4, column 4: key \"k\" written twice"},
      {"n:\n  ~: 1\n  null: 2\n",
       "While parsing config: line 2, column 3: two keys of one mapping both read as \"\""},
      {"n:\n  1: a\n  0x1: b\n",
       "While parsing config: line 2, column 3: two keys of one mapping both read as \"1\""},
      {"? [a]\n: 1\n",
       "While parsing config: line 1, column 3: a mapping or sequence cannot be a key"},
      {"{a: 1}: 1\n",
       "While parsing config: line 1, column 1: a mapping or sequence cannot be a key"},
      {"x: &l [1]\n*l : 2\n",
       "While parsing config: line 2, column 2: a mapping or sequence cannot be a key"},
      {"v: !!int abc\n",
       "While parsing config: line 1, column 10: cannot read \"abc\" as tag:yaml.org,2002:int"},
      {"v: !!int 18446744073709551616\n",
       "While parsing config: line 1, column 10: cannot read \"18446744073709551616\" as "
       "tag:yaml.org,2002:int"},
      {"v: !!bool yes\n",
       "While parsing config: line 1, column 11: cannot read \"yes\" as tag:yaml.org,2002:bool"},
      {"v: !!null x\n",
       "While parsing config: line 1, column 11: cannot read \"x\" as tag:yaml.org,2002:null"},
      {"v: !!timestamp x\n",
       "While parsing config: line 1, column 16: cannot read \"x\" as "
       "tag:yaml.org,2002:timestamp"},
      {"v: !!float x\n",
       "While parsing config: line 1, column 12: cannot read \"x\" as tag:yaml.org,2002:float"},
      {"v: !!binary '*'\n", "While parsing config: line 1, column 14: invalid !!binary value"},
      {"v: *nope\n", "While parsing config: line 1, column 5: unknown anchor \"nope\""},
      {"a: &a [*a]\n",
       "While parsing config: line 1, column 9: alias *a refers to a node that contains it"},
      {"m:\n  <<: 1\n",
       "While parsing config: line 2, column 3: a merge key takes a mapping or a sequence of "
       "mappings"},
      {"b: &b {x: 1}\nm:\n  <<: [*b, 2]\n",
       "While parsing config: line 3, column 3: a merge key takes a mapping or a sequence of "
       "mappings"},
      {"b: &b {x: 1}\nm:\n  <<: *b\n  <<: *b\n",
       "While parsing config: line 4, column 3: key \"<<\" written twice"},
      {"a: \"\\xff\" \xff\n", "While parsing config: line 1, column 11: invalid UTF-8"},
      {"a: \x1b[31m\n",
       "While parsing config: line 1, column 4: control character U+001B is not allowed"},
      {"a: \xed\xa0\x80\n", "While parsing config: line 1, column 4: invalid UTF-8"},
      {"a: \xc0\xaf\n", "While parsing config: line 1, column 4: invalid UTF-8"},
      {"a: \xe0\x80\xaf\n", "While parsing config: line 1, column 4: invalid UTF-8"},
      {"a: \xf0\x8f\xbf\xbf\n", "While parsing config: line 1, column 4: invalid UTF-8"},
      {"a: \xf4\x90\x80\x80\n", "While parsing config: line 1, column 4: invalid UTF-8"},
      {"a: \xf5\x80\x80\x80\n", "While parsing config: line 1, column 4: invalid UTF-8"},
      {"a: b\x80\n", "While parsing config: line 1, column 5: invalid UTF-8"},
      {"a: \xe2\x82", "While parsing config: line 1, column 4: invalid UTF-8"},
      {"a: \xef\xbf\xbe\n",
       "While parsing config: line 1, column 4: character not allowed in YAML"},
      {"a: [1, 2\n",
       "While parsing config: line 2, column 1: flow sequence without a closing bracket"},
      {"v: !!binary ====\n", "While parsing config: line 1, column 13: invalid !!binary value"},
      // Columns count characters, not bytes.
      {"\xc3\xa9: \x1b\n",
       "While parsing config: line 1, column 4: control character U+001B is not allowed"},
      {"k: \xf0\x9f\x98\x80 \xff\n", "While parsing config: line 1, column 6: invalid UTF-8"},
      {"\xc3\xa9: !!int x\n",
       "While parsing config: line 1, column 10: cannot read \"x\" as tag:yaml.org,2002:int"},
      // A carriage return alone breaks the line, as it does for the parser; before a line feed
      // it is part of the one break.
      {"a: 1\rb: \x1b\n",
       "While parsing config: line 2, column 4: control character U+001B is not allowed"},
      {"a: 1\r\nb: \x1b\n",
       "While parsing config: line 2, column 4: control character U+001B is not allowed"},
      {"a: 1\rb: !!int x\n",
       "While parsing config: line 2, column 10: cannot read \"x\" as tag:yaml.org,2002:int"},
      // A byte order mark is no column.
      {"\xef\xbb\xbfk: \x1b\n",
       "While parsing config: line 1, column 4: control character U+001B is not allowed"},
      {"a: \xc2\x9f\n", "While parsing config: line 1, column 4: character not allowed in YAML"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The whole message is compared, so a change of wording, line or column in the reader has to
    // be made here too.
    EXPECT_EQ(LoadError(c.yaml), c.error);
  }
  // A NUL byte inside the file, which a C string would hide.
  EXPECT_EQ(LoadError(std::string_view("a: 1\0\nb: 2\n", 11)),
            "While parsing config: line 1, column 5: control character U+0000 is not allowed");
}

TEST(ReaderErrorTest, FailedLoadKeepsTheConfiguration) {
  Config cfg;
  ASSERT_FALSE(cfg.LoadBytes("a: 1\n"));
  // The second document is refused for its repeated key, and the lookup after it must still find
  // the tree of the first.
  ASSERT_TRUE(cfg.LoadBytes("a: 1\na: 2\n"));
  EXPECT_EQ(cfg.Lookup("a").AsInteger(), 1);
  ASSERT_FALSE(cfg.LoadBytes("b: 2\n"));  // replaced whole, never merged
  EXPECT_TRUE(cfg.Lookup("a").IsNone());
  EXPECT_EQ(cfg.Lookup("b").AsInteger(), 2);
}

TEST(ReaderKeysTest, RootKeysKeepTheirWrittenText) {
  // The tags of plain scalars do not touch root keys: true stays the key "true", and 1.50 keeps
  // its last zero. The quoted '' is a text, so it stays as the empty key, unlike the plain null.
  auto cfg = LoadOk("0x10: hex\ntrue: yes\n1.50: f\n~: dropped\n2001-12-14: day\n'': empty\n");
  EXPECT_EQ(cfg->Lookup("0x10").AsText(), "hex");
  EXPECT_TRUE(cfg->Lookup("16").IsNone());
  EXPECT_EQ(cfg->Lookup("true").AsText(), "yes");
  // A key with a dot is one key, yet its dots separate levels in a dotted key: found first.
  EXPECT_EQ(cfg->Lookup("1.50").AsText(), "f");
  EXPECT_EQ(cfg->Lookup("2001-12-14").AsText(), "day");
  EXPECT_EQ(cfg->Lookup("").AsText(), "empty");
  // Six keys are written and the null one is dropped, which leaves five.
  EXPECT_EQ(cfg->LeafKeys().size(), 5u);  // the null key went with its value
}

TEST(ReaderKeysTest, NestedKeysThatAreNotAllTextBecomeTheirValuesText) {
  // One key that is not text is enough to convert the whole mapping. In n, 0x10 becomes "16", 1.50
  // becomes "1.5", 1e3 becomes "1000" and the null becomes "", while the time keeps its written
  // form. The mapping inside the list follows the nested rule as well.
  auto cfg = LoadOk(
      "n:\n  0x10: hex\n  true: b\n  1.50: f\n  1e3: e\n  ~: null key\n  Text: t\n"
      "  2001-12-14: day\n"
      "s:\n  0x10: kept\n  '1': quoted\n"
      "l:\n  - 010: octal\n");
  EXPECT_EQ(cfg->Lookup("n.16").AsText(), "hex");
  EXPECT_EQ(cfg->Lookup("n.true").AsText(), "b");
  // "1.5" is a single key of n, found although its dot could also separate two levels.
  EXPECT_EQ(cfg->Lookup("n.1.5").AsText(), "f");
  EXPECT_EQ(cfg->Lookup("n.1000").AsText(), "e");
  // The part after the final dot is empty and names the key that came from the null.
  EXPECT_EQ(cfg->Lookup("n.").AsText(), "null key");
  // Nested keys are folded as well, so Text is stored as "text".
  EXPECT_EQ(cfg->Lookup("n.text").AsText(), "t");
  EXPECT_EQ(cfg->Lookup("n.2001-12-14").AsText(), "day");
  // 0x10 is an integer, so s is not all text either.
  EXPECT_EQ(cfg->Lookup("s.16").AsText(), "kept");
  EXPECT_EQ(cfg->Lookup("s.1").AsText(), "quoted");
  // 010 is read as octal, hence 8. The 0 in the path is the position in the list.
  EXPECT_EQ(cfg->Lookup("l.0.8").AsText(), "octal");
  // A nested mapping whose keys are all text keeps them as written.
  auto text = LoadOk("n:\n  '0x10': a\n  b: c\n");
  EXPECT_EQ(text->Lookup("n.0x10").AsText(), "a");
}

TEST(ReaderAnchorTest, AnchorsOnKeysAndValues) {
  // An alias stands for the anchor in force where the alias is written: val gets "value", while
  // last, written after &v is defined again, gets "again". Anchors on keys work like those on
  // values.
  auto cfg =
      LoadOk("&k name: &v value\nkey: *k\nval: *v\n*v : by alias\nlater: &v again\nlast: *v\n");
  EXPECT_EQ(cfg->Lookup("key").AsText(), "name");
  EXPECT_EQ(cfg->Lookup("val").AsText(), "value");
  EXPECT_EQ(cfg->Lookup("value").AsText(), "by alias");
  EXPECT_EQ(cfg->Lookup("last").AsText(), "again");  // the latest anchor of a name counts
  // The alias brings the integer 0x10 into a nested mapping as a key, so it becomes "16" there
  // although it was anchored as a value.
  auto number = LoadOk("a: &n 0x10\nn:\n  *n : hex\n");
  EXPECT_EQ(number->Lookup("n.16").AsText(), "hex");
}

// A key reached through an alias is the anchored key as its tag made it, not its text read
// again: in a nested mapping a tagged text stays as written, a forced number becomes its value.
TEST(ReaderAnchorTest, TaggedAnchoredKeysThroughAnAlias) {
  struct Row {
    const char* yaml;
    const char* key;
    const char* text;  // found at key
  };
  const std::vector<Row> rows = {
      {"&k !!str 0x10 : a\nn:\n  *k : b\n  c: d\n", "n.0x10", "b"},
      {"&k !!int '0x10': a\nn:\n  *k : b\n  c: d\n", "n.16", "b"},
      {"!!int &k '0x10': a\nn:\n  *k : b\n  c: d\n", "n.16", "b"},
      {"&k !!float \"1.50\": a\nn:\n  *k : b\n", "n.1.5", "b"},
      {"&k !!bool 'TRUE': a\nn:\n  *k : b\n  0x1: c\n", "n.true", "b"},
      {"&k !!str 1.50: a\nn:\n  *k : b\n  0x1: c\n", "n.1.50", "b"},
      {"&k !local 0o7: a\nn:\n  *k : b\n  0x1: c\n", "n.0o7", "b"},
      // In the root mapping a key keeps its written text, whatever its tag.
      {"&k !!int '0x10': a\n", "0x10", "a"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.yaml);
    auto cfg = LoadOk(r.yaml);
    EXPECT_EQ(cfg->Lookup(r.key).AsText(), r.text);
  }
  // The alias of a tagged key used as a value is the value the tag made.
  auto value = LoadOk("&k !!int '0x10': a\nv: *k\n");
  EXPECT_EQ(value->Lookup("v").AsInteger(), 16);
}

TEST(ReaderMergeTest, WrittenEntriesWinThenTheFirstMergedMapping) {
  auto cfg = LoadOk(
      "one: &one {a: 1, b: 1, c: 1}\n"
      "two: &two {b: 2, d: 2}\n"
      "m:\n  a: own\n  <<: [*one, *two]\n"
      "r:\n  <<: [*two, *one]\n"
      "inline:\n  <<: {x: 1}\n  y: 2\n"
      "single:\n  <<: *two\n  d: own\n");
  EXPECT_EQ(cfg->Lookup("m.a").AsText(), "own");
  EXPECT_EQ(cfg->Lookup("m.b").AsInteger(), 1);
  EXPECT_EQ(cfg->Lookup("m.c").AsInteger(), 1);
  EXPECT_EQ(cfg->Lookup("m.d").AsInteger(), 2);
  EXPECT_TRUE(cfg->Lookup("m.<<").IsNone());
  EXPECT_EQ(cfg->Lookup("r.b").AsInteger(), 2);
  EXPECT_EQ(cfg->Lookup("inline.x").AsInteger(), 1);
  EXPECT_EQ(cfg->Lookup("single.d").AsText(), "own");
  EXPECT_EQ(cfg->Lookup("single.b").AsInteger(), 2);
  auto [first, keys] = cfg->GetSubKeys("m");
  EXPECT_EQ(keys.size(), 4u);
  // Only "<<" written plain without a tag (a bare "!" is none) merges; quoted or tagged, even
  // with !!merge, it is an ordinary key.
  for (const char* key : {"'<<'", "\"<<\"", "!!str <<", "!!str '<<'", "!!merge <<", "!!merge '<<'",
                          "! '<<'", "!local <<"}) {
    SCOPED_TRACE(key);
    auto asKey = LoadOk(std::string("m:\n  ") + key + ": {x: 1}\n");
    EXPECT_EQ(asKey->Lookup("m.<<.x").AsInteger(), 1);
    EXPECT_TRUE(asKey->Lookup("m.x").IsNone());
  }
  auto bare = LoadOk("m:\n  ! <<: {x: 1}\n");
  EXPECT_EQ(bare->Lookup("m.x").AsInteger(), 1);
  EXPECT_TRUE(bare->Lookup("m.<<").IsNone());
  // Beside a merge key, a "<<" key is the same text written twice.
  EXPECT_EQ(LoadError("b: &b {x: 1}\nm:\n  <<: *b\n  !!merge <<: 2\n"),
            "While parsing config: line 4, column 11: key \"<<\" written twice");
}

TEST(ReaderFoldTest, CapitalsWinOverTheLowerCaseTwinInEitherOrder) {
  // Folding covers letters beyond ASCII: C3 84 (capital A umlaut) becomes C3 A4, and CE A3
  // (capital sigma) becomes CF 83. In the literals a hex escape runs on for as long as hex digits
  // follow, so a text placed after one must not begin with a to f or a digit.
  auto cfg = LoadOk(
      "App1: upper\napp1: lower\n"
      "b: lower\nB: upper\n"
      "Deep:\n  Inner:\n    Key: V\n"
      "List:\n  - Name: x\n    name: y\n  - [{Q: 1}]\n"
      "\xC3\x84rger: umlaut\n"
      "\xCE\xA3IGMA: sigma\n");
  EXPECT_EQ(cfg->Lookup("app1").AsText(), "upper");
  EXPECT_EQ(cfg->Lookup("b").AsText(), "upper");
  EXPECT_EQ(cfg->Lookup("deep.inner.key").AsText(), "V");  // values keep their case
  // The key asked for is folded too, so callers may use any mix of capitals.
  EXPECT_EQ(cfg->Lookup("DEEP.Inner.KEY").AsText(), "V");
  EXPECT_EQ(cfg->Lookup("list.0.name").AsText(), "x");
  EXPECT_EQ(cfg->Lookup("list.1.0.q").AsInteger(), 1);
  EXPECT_EQ(cfg->Lookup("\xC3\xA4rger").AsText(), "umlaut");
  EXPECT_EQ(cfg->Lookup("\xC3\x84RGER").AsText(), "umlaut");
  EXPECT_EQ(cfg->Lookup("\xCF\x83igma").AsText(), "sigma");
  Value list0 = cfg->Lookup("list.0");
  // Name and name fold to one key, and the loser is removed, not kept beside the winner.
  ASSERT_EQ(list0.size(), 1u);
  EXPECT_EQ(list0.KeyAt(0), "name");
  // Folding reaches mappings shared through aliases and merges too.
  auto shared = LoadOk("a: &a {K: 1}\nb: *a\nc:\n  <<: *a\n");
  // Folding changes the mapping that a and b share, so it has to show through both names.
  EXPECT_EQ(shared->Lookup("b.k").AsInteger(), 1);
  EXPECT_EQ(shared->Lookup("c.k").AsInteger(), 1);
}

TEST(ReaderEncodingTest, WideEncodingsAreDecoded) {
  // Writes the text as UTF-16 (unit 2) or UTF-32 (unit 4) in either byte order, so that one
  // document can be loaded in the eight forms tried below.
  auto encode = [](std::u32string_view text, int unit, bool big, bool bom) {
    std::string out;
    auto put = [&](uint32_t v) {
      for (int k = 0; k < unit; ++k) {
        // With two bytes the shifts are 8 then 0 for big-endian and 0 then 8 for little-endian.
        int shift = big ? 8 * (unit - 1 - k) : 8 * k;
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
      }
    };
    // The mark passes through put like any other unit, so its bytes come out in the order it
    // announces.
    if (bom) put(0xFEFF);
    for (char32_t c : text) {
      // UTF-16 needs two units above U+FFFF. For U+1F600 the rest after subtracting 0x10000 is
      // 0xF600: its upper bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
      if (unit == 2 && c > 0xFFFF) {
        put(0xD800 + ((c - 0x10000) >> 10));
        put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        put(c);
      }
    }
    return out;
  };
  const std::u32string text = U"k: caf\u00e9 \U0001F600\n";
  for (int unit : {2, 4}) {
    for (bool big : {false, true}) {
      // Without a byte order mark the encoding has to be recognised from the bytes themselves.
      for (bool bom : {false, true}) {
        SCOPED_TRACE(std::to_string(unit) + (big ? " BE" : " LE") + (bom ? " BOM" : ""));
        auto cfg = LoadOk(encode(text, unit, big, bom));
        EXPECT_EQ(cfg->Lookup("k").AsText(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
      }
    }
  }
  // The mark and five characters make 12 bytes; the extra x makes 13, which two-byte units cannot
  // fill.
  EXPECT_EQ(LoadError(encode(U"k: v\n", 2, false, true) + "x"),
            "While parsing config: input is UTF-16 but its length is not a whole number of units");
  // The length is passed because the bytes contain NULs, at which a C string would end. After the
  // mark comes D800, the first half of a pair, followed by k where the second half is due, so the
  // error names byte 2.
  EXPECT_EQ(LoadError(std::string("\xFF\xFE\x00\xD8k\x00", 6)),
            "While parsing config: invalid UTF-16 at byte 2");
  // Surrogates and code points at the edges of their ranges, after "k: " and a byte order mark.
  auto units = [](std::vector<uint32_t> values, int unit) {
    // These four units come before the tested values, which therefore start at byte 8 in UTF-16
    // and at byte 16 in UTF-32. The errors in the table count from the start of the input, mark
    // included.
    std::vector<uint32_t> all = {0xFEFF, 'k', ':', ' '};
    all.insert(all.end(), values.begin(), values.end());
    std::string out;
    for (uint32_t v : all) {
      for (int k = 0; k < unit; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    }
    return out;
  };
  struct Row {
    std::vector<uint32_t> values;
    int unit;
    std::string result;  // the value, or the error
  };
  // D7FF and E000 are the neighbours of the surrogate range and must pass. The pairs D800 DC00 and
  // DBFF DFFF are the lowest and the highest, U+10000 and U+10FFFF. A broken pair is reported at
  // its first unit: with 'a' in front, D800 stands at byte 10.
  const std::vector<Row> wide = {
      {{0xD7FF}, 2, "\xED\x9F\xBF"},
      {{0xE000}, 2, "\xEE\x80\x80"},
      {{0xD800, 0xDC00}, 2, "\xF0\x90\x80\x80"},
      {{0xDBFF, 0xDFFF}, 2, "\xF4\x8F\xBF\xBF"},
      {{0xFFFD}, 2, "\xEF\xBF\xBD"},
      {{0xD800, 0xE000}, 2, "While parsing config: invalid UTF-16 at byte 8"},
      {{0xD800, 0xD800, 0xDC00}, 2, "While parsing config: invalid UTF-16 at byte 8"},
      {{0xDC00}, 2, "While parsing config: invalid UTF-16 at byte 8"},
      {{0xDC00, 0xDC00}, 2, "While parsing config: invalid UTF-16 at byte 8"},
      {{0xDFFF}, 2, "While parsing config: invalid UTF-16 at byte 8"},
      {{'a', 0xD800}, 2, "While parsing config: invalid UTF-16 at byte 10"},
      {{0x10FFFF}, 4, "\xF4\x8F\xBF\xBF"},
      {{0x110000}, 4, "While parsing config: invalid UTF-32 at byte 16"},
      {{0xD800}, 4, "While parsing config: invalid UTF-32 at byte 16"},
      {{0xDFFF}, 4, "While parsing config: invalid UTF-32 at byte 16"},
  };
  for (const auto& c : wide) {
    const std::string bytes = units(c.values, c.unit);
    SCOPED_TRACE(testing::PrintToString(bytes));
    Config cfg;
    // The outcome of the load picks what is compared, yet a wrong outcome still fails: an error
    // message never equals an expected value, nor the other way round.
    if (auto err = cfg.LoadBytes(bytes)) {
      EXPECT_EQ(err->message, c.result);
    } else {
      EXPECT_EQ(cfg.Lookup("k").AsText(), c.result);
    }
  }
  // A file of a single character is still recognised as UTF-32.
  EXPECT_EQ(LoadError(encode(U"a", 4, true, false)),
            "While parsing config: line 1, column 1: the document root is not a mapping");
  // Both calls expect the message about the root, which shows that the four bytes were decoded to
  // "a"; read as UTF-8, the zero bytes among them would be refused as control characters.
  EXPECT_EQ(LoadError(encode(U"a", 4, false, false)),
            "While parsing config: line 1, column 1: the document root is not a mapping");
  // The first characters of the printable ranges above ASCII, the last ones, and NEL.
  for (const char* edge : {"\xc2\xa0", "\xee\x80\x80", "\xf0\x90\x80\x80", "\xed\x9f\xbf",
                           "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf", "\xc2\x85"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(edge)));
    // The character must come back unchanged. This includes NEL (U+0085), which stands last in the
    // value, just before the line feed.
    EXPECT_EQ(LoadOk(std::string("k: ") + edge + "\n")->Lookup("k").AsText(), edge);
  }
  auto utf8Bom = LoadOk("\xEF\xBB\xBFk: v\n");
  EXPECT_EQ(utf8Bom->Lookup("k").AsText(), "v");
}

TEST(ReaderLimitsTest, AliasBombIsRefusedAtOnce) {
  // Ten levels of lists, each holding ten aliases of the one before: about a hundred aliases stand
  // for more than eleven billion values. The loop writes list i on line i + 1.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  auto start = std::chrono::steady_clock::now();
  std::string err = LoadError(bomb);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err,
            "While parsing config: line 7, column 46: more than 10000000 values after expanding "
            "aliases");
  // The bound is generous for slow machines; it is there to catch a reader that expands the
  // aliases before it counts them.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // The same shape a few levels smaller is fine, and shares its nodes.
  std::string small = bomb.substr(0, bomb.find("a4:"));
  auto cfg = LoadOk(small);
  EXPECT_EQ(cfg->Lookup("a3.9.9.9.9").AsText(), "x");
  // Merge keys expand too.
  std::string merges = "m0: &m0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8}\n";
  for (int i = 1; i < 9; ++i) {
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + "\n";
    for (int k = 0; k < 8; ++k) {
      merges += "  k" + std::to_string(k) + ":\n    <<: *m" + std::to_string(i - 1) + "\n";
    }
  }
  EXPECT_NE(LoadError(merges).find("values after expanding aliases"), std::string::npos);
}

TEST(ReaderLimitsTest, NestingDeeperThanTheLimitIsRefused) {
  // Both forms give exactly depth levels, which must be at least 1. In flow form the root mapping
  // is one level and the brackets the other depth - 1. In block form each line opens a mapping one
  // space further in, and the null after the last k adds no level.
  auto nested = [](size_t depth, bool flow) {
    if (flow) return "a: " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "\n";
    std::string yaml;
    for (size_t i = 0; i < depth; ++i) yaml += std::string(i, ' ') + "k:\n";
    return yaml;
  };
  for (bool flow : {true, false}) {
    SCOPED_TRACE(flow ? "flow" : "block");
    // 1,000 levels are accepted and 1,001 refused, so the limit itself is still allowed.
    LoadOk(nested(1000, flow));
    EXPECT_NE(LoadError(nested(1001, flow)).find("nesting deeper than 1000 levels"),
              std::string::npos);
  }
  // None of these brackets is closed, yet the error is about depth: the limit has to act while the
  // input is being read, before its end shows the missing brackets.
  EXPECT_NE(LoadError("a: " + std::string(100000, '[')).find("nesting deeper than 1000 levels"),
            std::string::npos);
  // Aliases count with the depth of what they stand for.
  std::string chain = "a: &a " + std::string(600, '[') + std::string(600, ']') + "\nb: [[*a]]\n";
  // Below b the depth is the root, two sequences and the 600 of the alias, 603 in all.
  LoadOk(chain);
  // The lists of a and b each stay within the limit when taken alone; through the alias b reaches
  // 1 + 600 + 600 = 1,201 levels.
  std::string deep = "a: &a " + std::string(600, '[') + std::string(600, ']') + "\n" + "b: &b " +
                     std::string(600, '[') + "*a" + std::string(600, ']') + "\n";
  EXPECT_NE(LoadError(deep).find("nesting deeper than 1000 levels"), std::string::npos);
  // An alias lands as deep as the place it stands plus the height of what it stands for: the
  // root mapping, 399 sequences and an alias of 600 nested sequences make 1,000 levels.
  const std::string anchor = "a: &a " + std::string(600, '[') + std::string(600, ']') + "\n";
  LoadOk(anchor + "b: " + std::string(399, '[') + "*a" + std::string(399, ']') + "\n");
  // One more sequence makes 1,001 levels. The error stands at the alias: "b: " and 400 brackets
  // fill 403 columns, the star is at 404 and the name at 405.
  EXPECT_NE(LoadError(anchor + "b: " + std::string(400, '[') + "*a" + std::string(400, ']') + "\n")
                .find("line 2, column 405: nesting deeper than 1000 levels"),
            std::string::npos);
}

TEST(ReaderLimitsTest, TenMillionValuesLoadOneMoreDoesNot) {
  // Every node counts, keys and collections too, and an alias as all that it stands for. The
  // root: 1. "t" and its list of 999 texts: 1 + 1,000. "u" and its list of 9,998 aliases of t:
  // 1 + 1 + 9,998,000. That makes 9,999,004; "p" and its list of 994 texts make 10,000,000.
  auto list = [](const std::string& item, size_t count) {
    // The first item is written before the loop, so count must be at least 1.
    std::string out = "[" + item;
    for (size_t i = 1; i < count; ++i) out += ", " + item;
    return out + "]\n";
  };
  // Left open after "p: " so that the two loads below differ in the last list alone.
  const std::string yaml = "t: &t " + list("x", 999) + "u: " + list("*t", 9998) + "p: ";
  auto cfg = LoadOk(yaml + list("x", 994));
  // The last element of the last alias. The 9,998 elements of u stand for one list of t, so the
  // limit counts far more values than the text of this document spells out.
  EXPECT_EQ(cfg->Lookup("u.9997.998").AsText(), "x");
  EXPECT_NE(LoadError(yaml + list("x", 995)).find("more than 10000000 values after expanding"),
            std::string::npos);
}

TEST(ReaderLimitsTest, HugeScalarLoads) {
  // The limit counts values, not bytes: this document has 32 MiB (33,554,432 bytes) of text in a
  // single scalar and just three values, the root, the key and the text.
  std::string big = "k: " + std::string(32 << 20, 'x') + "\n";
  auto cfg = LoadOk(big);
  EXPECT_EQ(cfg->Lookup("k").AsText().size(), size_t{32} << 20);
}

// Runs fn with standard output and standard error sent to a pipe; returns what was written.
std::string Captured(const std::function<void()>& fn) {
  std::array<int, 2> fds{};
  // Nothing reads the pipe while fn runs, so a blocking write to a full pipe would hang the test.
  // O_NONBLOCK makes such a write fail instead; what does not fit is lost, but some output is
  // enough to fail the test.
  EXPECT_EQ(::pipe2(fds.data(), O_NONBLOCK), 0);
  // The redirection works on descriptors 1 and 2 themselves, so writes that go past the C++
  // streams are caught too. The copies made here are the way back to the real outputs.
  int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(fds[1], 1);
  ::dup2(fds[1], 2);
  // fn has to return normally, because the outputs are restored in the lines after it.
  fn();
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  ::close(fds[1]);
  std::string out;
  std::array<char, 4096> buf{};
  ssize_t n = 0;
  // By now the pipe's three writing ends, descriptors 1 and 2 and fds[1], have been replaced or
  // closed, so read returns 0 once the pipe is empty and the loop ends.
  while ((n = ::read(fds[0], buf.data(), buf.size())) > 0)
    out.append(buf.data(), static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(ReaderQuietTest, NothingIsEverPrinted) {
  std::string out = Captured([] {
    // Besides syntax errors the inputs hold an unknown directive and an unusual version number,
    // for which a parser might print a warning even if it goes on.
    for (const char* yaml : {"a: [1, 2\n", "a: 1\n b: 2\n", "%YAML 9.9\n---\na: 1\n", "a: *x\n",
                             "\t- tab\n", "a: 'unterminated\n", "{a: 1, a: 2}\n", "%FOO bar\n"}) {
      Config cfg;
      // The result is dropped on purpose: whether these documents load is not the question here.
      static_cast<void>(cfg.LoadBytes(yaml));
    }
  });
  EXPECT_EQ(out, "");
}

struct TextCase {
  std::string yaml;
  std::string text;
  std::string key = "v";
};

// The text of every scalar style, from the rules of flow scalar folding and escapes and of block
// scalar indentation, folding and chomping, each read through the whole reader.
TEST(ReaderTextTest, EveryStyleReadsAsTheRulesSay) {
  const std::string note = "http:\n  routers:\n    a:\n      note: ";
  const std::string noteKey = "http.routers.a.note";
  const std::vector<TextCase> cases = {
      // A blank line, then a more-indented line: the break before it stays, and the blank line.
      {note + ">\n        x\n\n         y\n", "x\n\n y\n", noteKey},
      // An escaped space before a break is text; the break folds to a space.
      {note + "\"z\\ \n       folded\"\n", "z  folded", noteKey},
      // An escaped backslash, then an escaped break: the lines join.
      {note + "\"z\\\\\\\n        cont\"\n", "z\\cont", noteKey},

      // Double-quoted.
      {"v: \"a\\\t\n b\"", "a\t b"},
      {"v: \"folded \n to a space,\t\n \n to a line feed, or \t\\\n \\ \tnon-content\"",
       "folded to a space,\nto a line feed, or \t \tnon-content"},
      {"v: \" 1st non-empty\n\n 2nd non-empty \n \t3rd non-empty \"",
       " 1st non-empty\n2nd non-empty 3rd non-empty "},
      {"v: \"x\\\n\n  y\"", "x\ny"},
      {R"(v: "\\ \" \a \b \e \f \n \r \t \v \  \/ \_ \N \L \P \x41 \u00e9 \U0001F600")",
       "\\ \" \a \b \x1B \f \n \r \t \v   / \xC2\xA0 \xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9 A "
       "\xC3\xA9 \xF0\x9F\x98\x80"},
      {R"(v: "\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      // The first and the last code point of each length of UTF-8.
      {R"(v: "\u0080 \u07FF \u0800 \uFFFF \U00010000 \U0010FFFF")",
       "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
      {R"(v: "a\0b\x00")", std::string("a\0b\0", 4)},
      {"v: \"  lead and trail  \"", "  lead and trail  "},
      {"v: \" \n  x\n  \"", " x "},
      {"v: \"a\r\n  b\r\n\r\n  c\"", "a b\nc"},
      // A carriage return alone breaks the line in every style.
      {"v: \"a\r  b\r\r  c\"\r", "a b\nc"},
      {"v: \"a\\\r  b\"\r", "ab"},
      {"v: \"a\\ \r  b\"\r", "a  b"},
      {"v: 'a\r  b\r\r  c'\r", "a b\nc"},
      {"v: a\r  b\r\r  c\r", "a b\nc"},
      {"v: |\r  a\r\r  b\r", "a\n\nb\n"},
      {"v: |+\r  a\r\r", "a\n\n"},
      {"v: >\r  a\r  b\r\r  c\r   d\r", "a b\nc\n d\n"},
      {"v: >2-\r   a\r  b\r", " a\nb"},

      // Plain and single-quoted.
      {"v: 1st non-empty\n\n 2nd non-empty \n \t3rd non-empty\n",
       "1st non-empty\n2nd non-empty 3rd non-empty"},
      {"v: it''s \\n\n", "it''s \\n"},
      {"v: ' 1st non-empty\n\n 2nd non-empty \n \t3rd non-empty '",
       " 1st non-empty\n2nd non-empty 3rd non-empty "},

      // Literal: chomping, indentation, blank and trailing lines.
      {"v: |\n  literal\n  \ttext\n\n", "literal\n\ttext\n"},
      {"v: |-\n  text\n\n\n", "text"},
      {"v: |\n  text\n\n\n", "text\n"},
      {"v: |+\n  text\n\n\n", "text\n\n\n"},
      {"v: |-\n\n", ""},
      {"v: |\n\n", ""},
      {"v: |+\n\n", "\n"},
      {"v: |+\n", ""},
      {"v: |", ""},  // the input ends on the header line
      {"v: >+ # c", ""},
      {"v: |\n\n\n  x\n", "\n\nx\n"},
      {"v: |\n  x\n\n  y\n", "x\n\ny\n"},
      {"v: |\n  x\n   \n", "x\n \n"},
      {"v: |2\n   x\n  y\n", " x\ny\n"},
      {"v: |-1\n  x\n", " x"},
      {"v: |1-\n  x\n", " x"},
      {"a:\n  b: |1\n    x\n", " x\n", "a.b"},
      {"l:\n- |1\n  x\n", " x\n", "l.0"},
      {"l:\n  - - |1\n      x\n", " x\n", "l.0.0"},
      {"v: | # a comment, | not a header\n  # no comment\n", "# no comment\n"},
      // The header is found after the key and the properties, whatever they hold.
      {"'a>b': |1\n  x\n", " x\n", "a>b"},
      {"v: &a|b >\n  x\n  y\n", "x y\n"},
      {"v: |+\n  x\n\n# a comment\n", "x\n\n"},
      {"v: |\n  x\nw: 1\n", "x\n"},
      {"v: |\n  x", "x\n"},
      // Folded: folding, more-indented and tab-led lines, trailing white space.
      {"v: >\n  a\n  b\n\n  c\n", "a b\nc\n"},
      {"v: >-\n  a\n   b\n  c\n", "a\n b\nc"},
      {"v: >\n  a  \n  b\n", "a   b\n"},
      {"v: >\n  a\n  \tb\n  c\n", "a\n\tb\nc\n"},
      {"v: >\n\n  folded\n  line\n\n  next\n  line\n    * bullet\n\n    * list\n    * lines\n\n"
       "  last\n  line\n\n# Comment\n",
       "\nfolded line\nnext line\n  * bullet\n\n  * list\n  * lines\n\nlast line\n"},
      {"v: >+\n  a\n\n\n", "a\n\n\n"},
      {"v: >2-\n    a\n  b\n", "  a\nb"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.yaml));
    auto cfg = LoadOk(c.yaml);
    Value v = cfg->Lookup(c.key);
    ASSERT_EQ(v.kind(), Kind::kText) << KindName(v.kind());
    EXPECT_EQ(v.AsText(), c.text);
    // The same document where readable memory ends: nothing past its last byte is read.
    const test::GuardedBytes guarded(c.yaml);
    EXPECT_EQ(LoadOk(guarded.View())->Lookup(c.key).AsText(), c.text);
  }
}

// Escapes that are not YAML, the parser's own check aside: a surrogate or a code point past
// U+10FFFF however many digits name it, a high surrogate without its low half, too few digits.
TEST(UnescapeDoubleQuotedTest, EscapesThatAreNotYamlAreRefused) {
  const std::vector<std::string_view> refused = {
      R"(\uD800)",     R"(\uDBFF\u0041)", R"(\uD800\uD800)", R"(\uDC00)",     R"(\uDFFF)",
      R"(\U0000D800)", R"(\U0000DBFF)",   R"(\U0000DC00)",   R"(\U0000DFFF)", R"(\U00110000)",
      R"(\x4)",        R"(\u004)",        R"(\U0001F60)",    R"(\q)",         R"(\)",
  };
  for (const std::string_view raw : refused) {
    SCOPED_TRACE(std::string(raw));
    std::string out;
    EXPECT_FALSE(UnescapeDoubleQuoted(raw, out));
  }
  std::string out;
  ASSERT_TRUE(UnescapeDoubleQuoted(R"(\U0000D7FF\U0000E000\U0010FFFF\uDBFF\uDFFF)", out));
  EXPECT_EQ(out, "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF");
}

TEST(UnfoldSingleQuotedTest, LongRunsOfEscapedQuotesLoad) {
  // The library's own unescaping loses memory on these; the leak checker of the sanitizer build
  // sees it if the reader ever hands them to the library again.
  auto cfg = LoadOk("v: '" + std::string(400, '\'') + "'\n");
  // The 400 quotes between the outer ones are 200 escaped pairs, and a pair stands for one quote.
  EXPECT_EQ(cfg->Lookup("v").AsText(), std::string(200, '\''));
}

TEST(UnfoldSingleQuotedTest, MatchesYamlFolding) {
  // The function takes what stands between the outer quotes, without the quotes themselves.
  EXPECT_EQ(UnfoldSingleQuoted("it''s"), "it's");
  EXPECT_EQ(UnfoldSingleQuoted(std::string(200, '\'')), std::string(100, '\''));
  // Spaces at either end are removed only next to a line break; here there is none, so they stay.
  EXPECT_EQ(UnfoldSingleQuoted(" lead and trail "), " lead and trail ");
  // A single break becomes one space, and the blanks on both sides of it go.
  EXPECT_EQ(UnfoldSingleQuoted("a  \n   b"), "a b");
  // Of several breaks in a row the first is dropped and the rest are kept: three give two line
  // feeds.
  EXPECT_EQ(UnfoldSingleQuoted("a\n\n\nb"), "a\n\nb");
  // A carriage return and line feed count as one break, and a line with nothing but a space is
  // empty, so two breaks remain and give one line feed. The tab before b is indentation and goes.
  EXPECT_EQ(UnfoldSingleQuoted("a\r\n \r\n\tb"), "a\nb");
  // A break right at the start or the end also folds to a space, and the indentation after the
  // first one goes.
  EXPECT_EQ(UnfoldSingleQuoted("\n  a\n"), " a ");
}

}  // namespace
}  // namespace config
