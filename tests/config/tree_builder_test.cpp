// The tree builder fed event sequences, without YAML text: merge precedence, keys that collide
// once converted, the fold tie rule, aliases as keys of each kind, the root rules and the limits.
// Each event of a sequence stands on a line of its own, so an error names the event at fault.
#include "config/tree_builder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "config/scalar.hpp"

namespace config {
namespace {

// Tags stand in their full form, since no parser runs here to expand a shorthand: "!!int" in YAML
// text is this string.
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// Leaves style, tag and position at the defaults of Event. The helpers below add a style or tag
// where a case needs one, and Build sets the line.
Event Make(EventKind kind, std::string_view text = {}, std::string_view anchor = {}) {
  Event e;
  e.kind = kind;
  e.text = text;
  e.anchor = anchor;
  return e;
}
// Sets no style, so the builder reads the text as a plain scalar and may resolve it: "0x10"
// becomes an integer, "~" and the empty text a null, "<<" a merge key.
Event P(std::string_view text, std::string_view anchor = {}) {
  return Make(EventKind::kScalar, text, anchor);
}
// The quoted style keeps text from being resolved: Q("0x10") stays the text 0x10, Q("~") is no
// null and Q("<<") no merge key.
Event Q(std::string_view text, std::string_view anchor = {}) {
  Event e = Make(EventKind::kScalar, text, anchor);
  e.style = Style::kSingleQuoted;
  return e;
}
Event Tagged(std::string_view tag, std::string_view text) {
  Event e = Make(EventKind::kScalar, text);
  e.tag = tag;
  return e;
}
Event Binary(std::string_view text, std::string_view anchor) {
  Event e = Make(EventKind::kScalar, text, anchor);
  e.tag = "tag:yaml.org,2002:binary";
  return e;
}
// The name of the anchor referred to travels in the anchor field, the same field that defines an
// anchor on other kinds of event.
Event A(std::string_view name) { return Make(EventKind::kAlias, {}, name); }
Event Map(std::string_view anchor = {}) { return Make(EventKind::kMappingStart, {}, anchor); }
Event Seq(std::string_view anchor = {}) { return Make(EventKind::kSequenceStart, {}, anchor); }
// Closes a mapping only; a sequence needs SeqEnd, so each case must pair Map with End and Seq with
// SeqEnd.
Event End() { return Make(EventKind::kMappingEnd); }
Event SeqEnd() { return Make(EventKind::kSequenceEnd); }
Event DocEnd() { return Make(EventKind::kDocumentEnd); }

// The tree as text: tables {key: value, ...} in key order, lists [a, b], texts quoted, other
// kinds by their value (null ~, time @seconds).
std::string Render(const Tree& tree, uint32_t index) {
  // Nodes refer to each other by index, and a node shared through an alias is written out again at
  // each place that names it. Expected trees therefore show the whole content and not the sharing.
  const Node& n = tree.nodes[index];
  switch (n.kind) {
    case Kind::kText:
      return "\"" + std::string(tree.TextOf(n)) + "\"";
    case Kind::kNone:
      return "~";
    case Kind::kTime:
      // The payload of a time is an index into tree.times. Only the seconds are shown, so these
      // tests do not check a fraction or an offset.
      return "@" + std::to_string(tree.times[n.payload].seconds);
    // A list is a run of count slots in tree.items starting at payload, and each slot holds the
    // index of a node.
    case Kind::kList: {
      std::string out = "[";
      for (uint32_t i = 0; i < n.count; ++i) {
        if (i) out += ", ";
        out += Render(tree, tree.items[n.payload + i]);
      }
      return out + "]";
    }
    // A table is a run of count entries starting at payload, shown in stored order, so a wrong key
    // order fails the comparison as well.
    case Kind::kTable: {
      std::string out = "{";
      for (uint32_t i = 0; i < n.count; ++i) {
        const Entry& e = tree.entries[n.payload + i];
        if (i) out += ", ";
        // Keys stand without quotes, so the empty key a nested null turns into shows as nothing
        // before the colon, as in {: "b"}.
        out += std::string(tree.KeyOf(e)) + ": " + Render(tree, e.value);
      }
      return out + "}";
    }
    // For the remaining scalar kinds the payload is the value itself. KeyText turns it into the
    // text the value would have as a converted key, so a value written 0x10 shows as 16, without
    // the quotes a text would have.
    default: {
      Scalar s;
      s.kind = n.kind;
      s.bits = n.payload;
      return KeyText(s);
    }
  }
}

// Feeds the events, each on its own line (the first on line 1), until the document ends.
Result<std::string> Build(std::vector<Event> events, const ReaderLimits& limits = {}) {
  // The events come by value, so setting their lines below leaves the case tables untouched.
  TreeBuilder builder(0, limits);
  // Done is asked before each event, so nothing is added once the builder reports the document
  // complete. With no events the loop is skipped and Finish alone must give the empty table.
  for (size_t i = 0; i < events.size() && !builder.Done(); ++i) {
    events[i].line = static_cast<int>(i);
    // The first refused event ends the build and its error is the result; Finish is not called
    // after a failure.
    if (Result<void> added = builder.Add(events[i]); !added) {
      return base::FailureOf(added);
    }
  }
  const std::shared_ptr<Tree> tree = builder.Finish();
  return Render(*tree, tree->root);
}

struct TreeCase {
  const char* name;
  std::vector<Event> events;
  const char* tree;
};

// The ASSERT returns from this helper, so a case that does not load skips the cases after it in
// the table, while a wrong tree is reported and the loop goes on.
void ExpectTrees(const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> built = Build(c.events);
    ASSERT_TRUE(built) << built.Error().message;
    EXPECT_EQ(*built, c.tree);
  }
}

struct ErrorCase {
  const char* name;
  std::vector<Event> events;
  ErrorCode code;
  int line;  // of the event at fault, from 1
  ReaderLimits limits = {};
};

// Checks the error code and the position at the start of the message, not the wording after it. As
// in ExpectTrees, a failed ASSERT, here a case that loads, skips the rest of the table.
void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> built = Build(c.events, c.limits);
    ASSERT_FALSE(built) << *built;
    EXPECT_EQ(built.Error().code, c.code) << built.Error().message;
    // No helper sets a column, so an event keeps its default and the message has to say column 1.
    const std::string at = "line " + std::to_string(c.line) + ", column 1: ";
    EXPECT_EQ(built.Error().message.substr(0, at.size()), at) << built.Error().message;
  }
}

TEST(TreeBuilderTest, MergePrecedence) {
  // In the second case the list names y before x, so k is "y" although x was defined first: the
  // order in the list counts, not the order of the anchors.
  ExpectTrees({
      {"written entries win over merged ones",
       {Map(), P("b"), Map("x"), P("k"), P("x"), P("y"), P("x"), End(), P("m"), Map(), P("k"),
        P("own"), P("<<"), A("x"), End(), End()},
       R"({b: {k: "x", y: "x"}, m: {k: "own", y: "x"}})"},
      {"of the merged mappings, the first listed wins",
       {Map(),  P("a"), Map("x"), P("k"),   P("x"), End(),  P("b"), Map("y"),
        P("k"), P("y"), P("z"),   P("y"),   End(),  P("m"), Map(),  P("<<"),
        Seq(),  A("y"), A("x"),   SeqEnd(), End(),  End()},
       R"({a: {k: "x"}, b: {k: "y", z: "y"}, m: {k: "y", z: "y"}})"},
      // Only the standard tags the reader names force a kind; !!merge is none of them.
      {"a quoted merge key or one tagged !!merge is a key",
       {Map(), P("a"), Map("x"), P("k"), P("x"), End(), P("m"), Map(), Tagged(kMergeTag, "<<"),
        A("x"), End(), P("q"), Map(), Q("<<"), A("x"), End(), End()},
       R"({a: {k: "x"}, m: {<<: {k: "x"}}, q: {<<: {k: "x"}}})"},
      {"a merge key may come before the entries it yields to",
       {Map(), P("a"), Map("x"), P("k"), P("x"), End(), P("m"), Map(), P("<<"), A("x"), P("k"),
        P("own"), End(), End()},
       R"({a: {k: "x"}, m: {k: "own"}})"},
  });
  // An unsuitable merge value is blamed on the merge key, not on the value: in the second case the
  // text is event 10, but the error names "<<" at event 7. For two merge keys the second one is at
  // fault.
  ExpectErrors({
      {"a merge key naming a text",
       {Map(), P("m"), Map(), P("<<"), P("text"), End(), End()},
       ErrorCode::kMergeValue,
       4},
      {"a merge key naming a list with a text in it",
       {Map(), P("a"), Map("x"), End(), P("m"), Map(), P("<<"), Seq(), A("x"), P("t"), SeqEnd(),
        End(), End()},
       ErrorCode::kMergeValue,
       7},
      {"two merge keys",
       {Map(), P("a"), Map("x"), End(), P("m"), Map(), P("<<"), A("x"), P("<<"), A("x"), End(),
        End()},
       ErrorCode::kDuplicateKey,
       9},
  });
}

TEST(TreeBuilderTest, KeysThatCollideAfterConversion) {
  // Written text and value text sort differently. At the root "0x1" comes before "1" by bytes; in
  // the nested mapping 0x10 has become "16", which follows "1.5" because the dot sorts before 6,
  // and the empty key of the null comes first.
  ExpectTrees({
      {"the root keeps keys as written and drops a null one",
       {Map(), P("1"), P("a"), P("0x1"), P("b"), P("~"), P("c"), End()},
       R"({0x1: "b", 1: "a"})"},
      {"a nested mapping with a key that is not text converts every key",
       {Map(), P("n"), Map(), P("0x10"), P("a"), P("true"), P("b"), P("~"), P("c"), P("1.50"),
        P("d"), End(), End()},
       R"({n: {: "c", 1.5: "d", 16: "a", true: "b"}})"},
      {"a nested mapping of text keys keeps them as written",
       {Map(), P("n"), Map(), Q("0x10"), P("a"), P("b"), P("c"), End(), End()},
       R"({n: {0x10: "a", b: "c"}})"},
  });
  // The two codes point to different places. A collision that only conversion brings about is
  // reported at the start of the mapping, event 3 in the first three cases; a text written twice
  // is reported at the second key, event 4 in the last.
  ExpectErrors({
      {"1 and 0x1",
       {Map(), P("n"), Map(), P("1"), P("a"), P("0x1"), P("b"), End(), End()},
       ErrorCode::kKeysCollide,
       3},
      {"a boolean and its text",
       {Map(), P("n"), Map(), P("True"), P("a"), Q("true"), P("b"), End(), End()},
       ErrorCode::kKeysCollide,
       3},
      {"two nulls",
       {Map(), P("n"), Map(), P("~"), P("a"), P(""), P("b"), End(), End()},
       ErrorCode::kKeysCollide,
       3},
      {"a text written twice, plain and quoted",
       {Map(), P("a"), P("1"), Q("a"), P("2"), End()},
       ErrorCode::kDuplicateKey,
       4},
  });
}

TEST(TreeBuilderTest, FoldTies) {
  // Keys that differ only in case are no duplicates; one of them survives folding. Byte order
  // alone cannot decide: "App" sorts before "app", but the Kelvin sign (E2 84 AA) sorts after "k"
  // (6B) and still wins. It settles only a tie between two keys with capitals, where "APP"
  // precedes "App". In the merge case K and k are different keys before folding, so the rule that
  // written entries win does not apply.
  ExpectTrees({
      {"capitals first",
       {Map(), P("App"), P("upper"), P("app"), P("lower"), End()},
       R"({app: "upper"})"},
      {"capitals last",
       {Map(), P("app"), P("lower"), P("App"), P("upper"), End()},
       R"({app: "upper"})"},
      {"capitals that sort after the lower-case twin (the Kelvin sign folds to k)",
       {Map(), P("k"), P("lower"), P("\xE2\x84\xAA"), P("kelvin"), End()},
       R"({k: "kelvin"})"},
      {"of two written with capitals, the first by bytes",
       {Map(), P("App"), P("mixed"), P("APP"), P("upper"), End()},
       R"({app: "upper"})"},
      {"a merged key with capitals wins over a written lower-case one",
       {Map(), P("a"), Map("x"), P("K"), P("merged"), End(), P("m"), Map(), P("k"), P("own"),
        P("<<"), A("x"), End(), End()},
       R"({a: {k: "merged"}, m: {k: "merged"}})"},
      {"values keep their case", {Map(), P("Key"), P("Value"), End()}, R"({key: "Value"})"},
  });
}

TEST(TreeBuilderTest, AliasesAsKeys) {
  // An alias used as a key follows the same rules as a key written in its place: written text at
  // the root, converted text in a nested mapping with a key that is not text. In the time case the
  // key 1 forces conversion, yet the date keeps its written form, while as a value it is 11670
  // days of 86400 seconds, 1008288000.
  ExpectTrees({
      {"a text",
       {Map(), P("a"), P("name", "v"), A("v"), P("b"), End()},
       R"({a: "name", name: "b"})"},
      {"an anchored key",
       {Map(), P("key", "k"), P("a"), P("b"), A("k"), End()},
       R"({b: "key", key: "a"})"},
      {"an integer at the root keeps its written text",
       {Map(), P("a"), P("0x10", "n"), A("n"), P("b"), End()},
       R"({0x10: "b", a: 16})"},
      {"an integer in a nested mapping becomes its value's text",
       {Map(), P("a"), P("0x10", "n"), P("m"), Map(), A("n"), P("b"), End(), End()},
       R"({a: 16, m: {16: "b"}})"},
      {"a time keeps its written text",
       {Map(), P("a"), P("2001-12-14", "t"), P("m"), Map(), A("t"), P("b"), P("1"), P("c"), End(),
        End()},
       R"({a: @1008288000, m: {1: "c", 2001-12-14: "b"}})"},
      {"a boolean",
       {Map(), P("a"), P("true", "t"), P("m"), Map(), A("t"), P("b"), End(), End()},
       R"({a: true, m: {true: "b"}})"},
      {"a null at the root is dropped",
       {Map(), P("a"), P("~", "n"), A("n"), P("b"), End()},
       R"({a: ~})"},
      {"a null in a nested mapping is the empty key",
       {Map(), P("a"), P("~", "n"), P("m"), Map(), A("n"), P("b"), End(), End()},
       R"({a: ~, m: {: "b"}})"},
      {"a quoted number stays text",
       {Map(), P("a"), Q("0x10", "q"), P("m"), Map(), A("q"), P("b"), End(), End()},
       R"({a: "0x10", m: {0x10: "b"}})"},
      {"an anchored key named again as a key",
       {Map(), P("a"), P("1"), P("key", "k"), P("2"), P("m"), Map(), A("k"), P("b"), End(), End()},
       R"({a: 1, key: 2, m: {key: "b"}})"},
      {"a !!binary value as a key is its decoded text",
       {Map(), P("a"), Binary("aGVsbG8=", "h"), P("m"), Map(), A("h"), P("b"), End(), End()},
       R"({a: "hello", m: {hello: "b"}})"},
  });
  // An anchor is known from the start of its node, but can be used only after the node's end. An
  // alias within the open sequence is therefore recursive, not unknown. Each error names the
  // alias, not the node it refers to.
  ExpectErrors({
      {"a mapping",
       {Map(), P("a"), Map("m"), End(), A("m"), P("b"), End()},
       ErrorCode::kCollectionKey,
       5},
      {"a sequence",
       {Map(), P("a"), Seq("s"), SeqEnd(), A("s"), P("b"), End()},
       ErrorCode::kCollectionKey,
       5},
      {"a key equal to a written one",
       {Map(), P("a", "k"), P("1"), A("k"), P("2"), End()},
       ErrorCode::kDuplicateKey,
       4},
      {"an unknown anchor", {Map(), P("a"), A("nope"), End()}, ErrorCode::kUnknownAnchor, 3},
      {"an alias inside its own node",
       {Map(), P("a"), Seq("s"), A("s"), SeqEnd(), End()},
       ErrorCode::kRecursiveAlias,
       4},
  });
}

TEST(TreeBuilderTest, RootAndDocuments) {
  // A sequence as root is an error, as the table below shows, so the case with one after the
  // document end passes only if that event is not built. Events after a complete root are likewise
  // dropped without an error.
  ExpectTrees({
      {"no events", {}, "{}"},
      {"a null root", {P("~")}, "{}"},
      {"a null root with an anchor", {P("", "a")}, "{}"},
      {"later documents are not read",
       {Map(), P("a"), P("1"), End(), DocEnd(), Seq(), SeqEnd()},
       R"({a: 1})"},
      {"a second root mapping before the document ends is not read",
       {Map(), P("a"), P("1"), End(), Map(), P("b"), P("2"), End()},
       R"({a: 1})"},
      {"a second root scalar before the document ends is not read",
       {Map(), P("a"), P("1"), End(), P("x")},
       R"({a: 1})"},
  });
  // An alias at the root is looked up before the root rule applies, so an undefined name gives
  // kUnknownAnchor. A mapping used as a key is reported at its start, event 2, not at its end.
  ExpectErrors({
      {"a sequence", {Seq(), SeqEnd()}, ErrorCode::kRootNotMapping, 1},
      {"a text", {P("x")}, ErrorCode::kRootNotMapping, 1},
      {"a quoted null", {Q("~")}, ErrorCode::kRootNotMapping, 1},
      {"an alias", {A("x")}, ErrorCode::kUnknownAnchor, 1},
      {"a mapping as a key", {Map(), Map(), End(), P("v"), End()}, ErrorCode::kCollectionKey, 2},
      {"a tag the text does not fit",
       {Map(), P("v"), Tagged(kIntTag, "abc"), End()},
       ErrorCode::kTagMismatch,
       3},
      {"a !!binary that is not Base64",
       {Map(), P("v"), Tagged("tag:yaml.org,2002:binary", "*"), End()},
       ErrorCode::kBinary,
       3},
  });
}

TEST(TreeBuilderTest, Limits) {
  ReaderLimits depth2;
  depth2.maxDepth = 2;
  ReaderLimits values6;
  values6.maxNodes = 6;
  ReaderLimits values4;
  values4.maxNodes = 4;
  // The root mapping is level 1 and the sequence level 2, so this reaches the limit of depth2
  // exactly and must be accepted.
  const std::vector<Event> twoDeep = {Map(), P("a"), Seq(), SeqEnd(), End()};
  TreeBuilder exact(0, depth2);
  for (const Event& e : twoDeep) ASSERT_TRUE(exact.Add(e));
  // Keys and collections count as values, and an alias counts as all it stands for. With values6,
  // the root, a, the sequence, x and b make 5, and the alias adds the sequence and its text: 7,
  // over the limit at event 7. With values4, the alias of one scalar is the fifth value. For
  // depth, the alias at level 3 fails although the sequence it names stood at level 2.
  ExpectErrors({
      {"a third level",
       {Map(), P("a"), Seq(), Seq(), SeqEnd(), SeqEnd(), End()},
       ErrorCode::kTooDeep,
       4,
       depth2},
      {"an alias counts with the depth of what it names",
       {Map(), P("a"), Seq("s"), SeqEnd(), P("b"), Seq(), A("s"), SeqEnd(), End()},
       ErrorCode::kTooDeep,
       7,
       depth2},
      {"values after expanding aliases",
       {Map(), P("a"), Seq("s"), P("x"), SeqEnd(), P("b"), A("s"), End()},
       ErrorCode::kTooManyValues,
       7,
       values6},
      {"an alias of a scalar counts as the one value it names",
       {Map(), P("a"), P("x", "s"), P("b"), A("s"), End()},
       ErrorCode::kTooManyValues,
       5,
       values4},
  });
  // The same events one value below the limit load.
  values6.maxNodes = 7;
  // The total is 7 values and the limit is now 7: reaching the limit is allowed, only passing it
  // is an error.
  TreeBuilder under(0, values6);
  for (const Event& e : {Map(), P("a"), Seq("s"), P("x"), SeqEnd(), P("b"), A("s"), End()}) {
    ASSERT_TRUE(under.Add(e));
  }
  // The rows of the error table hold their own copies of the limits, so changing these variables
  // afterwards does not affect them. Here the total of 5 again equals the limit.
  values4.maxNodes = 5;
  TreeBuilder scalarUnder(0, values4);
  for (const Event& e : {Map(), P("a"), P("x", "s"), P("b"), A("s"), End()}) {
    ASSERT_TRUE(scalarUnder.Add(e));
  }
}

}  // namespace
}  // namespace config
