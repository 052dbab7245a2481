/*
 * Drives app::BuildRouterTable with small YAML documents and checks three results: the returned
 * table, the lines written to standard output, and the text of the exception on failure. Load
 * turns the YAML into a configuration, Build runs the function on it with standard output
 * captured, and the expectations compare the resulting Built. The build also leaves its key list
 * in cfg.Keys, which some tests read to learn the order of the keys, so those reads must come
 * after Build. A last test, apart from the fixture, checks how the table's types are printed by
 * the dumper.
 */
#include "app/router_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

// On failure the table keeps its default, empty value, while lines still holds whatever was
// written before the exception.
struct Built {
  app::RouterTable table;
  std::vector<std::string> lines;  // what went to standard output, line by line
  std::string error;               // what() of the failure, empty on success
};

class RouterTableTest : public ::testing::Test {
 protected:
  // A configuration read from config.yaml in a fresh directory.
  config::Config& Load(const std::string& yaml) {
    dir_.Write("assets/config/config.yaml", yaml);
    // Each call makes a new Config, so no key list or file path carries over between table rows.
    // The previous one is destroyed here, and a reference from an earlier Load must no longer be
    // used.
    cfg_ = config::NewConfig("config", "yaml", dir_.Path() + "/assets/config");
    const auto error = cfg_->Load();
    EXPECT_FALSE(error.has_value()) << error->message;
    return *cfg_;
  }

  // Runs BuildRouterTable with standard output redirected to a file.
  Built Build(config::Config& cfg) {
    Built built;
    // A file needs no reader while the build runs, so long output cannot block it as a full pipe
    // would.
    std::FILE* capture = std::tmpfile();
    // Keeps the real standard output open under another number, so it can be put back after the
    // build.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(capture), STDOUT_FILENO);
    // The exception is caught here so that standard output is restored on the failing path too.
    try {
      built.table = app::BuildRouterTable(cfg);
    } catch (const std::exception& e) {
      built.error = e.what();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string out;
    // The duplicated descriptor shares its file offset with capture, so after the build the
    // position is at the end of the output.
    std::rewind(capture);
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) {
      out.push_back(static_cast<char>(c));
    }
    std::fclose(capture);
    // Checks on the raw text that the last line is complete, before the split into lines.
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    built.lines = test::Lines(out);
    return built;
  }

  // The name lines for the first `count` keys of the list GetSubKeys returned.
  std::vector<std::string> NameLines(const config::Config& cfg, size_t count) {
    std::vector<std::string> lines;
    // The second bound turns a key list that is too short into a failed comparison instead of an
    // out-of-range access. A key app1.rule gives the line "app1:".
    for (size_t i = 0; i < count && i < cfg.Keys.size(); ++i) {
      lines.push_back(cfg.Keys[i].GetKeyPartByLevel(0) + ":");
    }
    return lines;
  }

  static std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  test::TempDir dir_;
  std::unique_ptr<config::Config> cfg_;
};

TEST_F(RouterTableTest, OneNameLinePerLeafKeyInListOrder) {
  auto& cfg = Load(
      "http:\n"
      "  routers:\n"
      "    app1:\n"
      "      rule: /one\n"
      "      service: one\n"
      "    app2:\n"
      "      rule: /two\n");
  const Built built = Build(cfg);
  EXPECT_EQ(built.error, "");
  EXPECT_EQ(Sorted(built.lines), (std::vector<std::string>{"app1:", "app1:", "app2:"}));
  // The arguments must be evaluated after Build, which fills cfg.Keys. The sorted check above
  // fixes the content, this one the order.
  EXPECT_EQ(built.lines, NameLines(cfg, 3));
  EXPECT_EQ(built.table, (app::RouterTable{{"app1", {{"rule", "/one"}, {"service", "one"}}},
                                           {"app2", {{"rule", "/two"}}}}));
}

TEST_F(RouterTableTest, SmallTables) {
  struct Row {
    const char* name;
    std::string yaml;
    app::RouterTable table;
    std::vector<std::string> sortedLines;
  };
  // The first segment names the router and the others name fields: app1.tls.cert with value x sets
  // both tls and cert to x. A key of one segment leaves no field to set.
  const std::vector<Row> rows = {
      {"empty table", "http:\n  routers: {}\n", {}, {}},
      {"keys with capitals come folded",
       "HTTP:\n  Routers:\n    App1:\n      Rule: /x\n",
       {{"app1", {{"rule", "/x"}}}},
       {"app1:"}},
      {"routers of one segment get an empty entry, whatever their value",
       "http:\n  routers:\n    app1: 5\n    app2: [a, b]\n    app3: text\n    app4: ~\n",
       {{"app1", {}}, {"app2", {}}, {"app3", {}}, {"app4", {}}},
       {"app1:", "app2:", "app3:", "app4:"}},
      {"quoted scalars stay text",
       "http:\n  routers:\n    app1:\n      port: \"5\"\n      on: 'true'\n      day: "
       "\"2024-03-07\"\n      empty: \"\"\n",
       {{"app1", {{"port", "5"}, {"on", "true"}, {"day", "2024-03-07"}, {"empty", ""}}}},
       {"app1:", "app1:", "app1:", "app1:"}},
      {"a key of three segments sets every later segment",
       "http:\n  routers:\n    app1:\n      tls:\n        cert: x\n",
       {{"app1", {{"tls", "x"}, {"cert", "x"}}}},
       {"app1:"}},
      {"a key written with a dot gives segments of its own",
       "http:\n  routers:\n    app1:\n      tls.cert: x\n    app2.rule: y\n",
       {{"app1", {{"tls", "x"}, {"cert", "x"}}}, {"app2", {{"rule", "y"}}}},
       {"app1:", "app2:"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& cfg = Load(row.yaml);
    const Built built = Build(cfg);
    EXPECT_EQ(built.error, "");
    EXPECT_EQ(built.table, row.table);
    EXPECT_EQ(Sorted(built.lines), row.sortedLines);
  }
}

// With two keys through the same middle segment, that field holds the later key's value.
TEST_F(RouterTableTest, SharedMiddleSegmentTakesTheLaterKey) {
  auto& cfg = Load("http:\n  routers:\n    app1:\n      tls:\n        cert: c\n        key: k\n");
  const Built built = Build(cfg);
  ASSERT_EQ(built.error, "");
  ASSERT_EQ(cfg.Keys.size(), 2U);
  // The order of the two keys is read, not assumed. If app1.tls.key comes second, tls is set to c
  // and then overwritten with k; otherwise it ends as c.
  const std::string later = cfg.Keys[1].Text() == "app1.tls.key" ? "k" : "c";
  EXPECT_EQ(built.table,
            (app::RouterTable{{"app1", {{"tls", later}, {"cert", "c"}, {"key", "k"}}}}));
  EXPECT_EQ(built.lines, (std::vector<std::string>{"app1:", "app1:"}));
}

// Keys as deep as the reader takes them: every later segment holds the leaf's text.
TEST_F(RouterTableTest, DeepKeys) {
  for (const bool distinct : {false, true}) {
    SCOPED_TRACE(distinct ? "a new field per segment" : "one field named at every segment");
    // With the document's mapping and those of http and routers, 990 levels make 993 nested
    // collections, just inside the limit.
    const int depth = 990;  // the reader takes up to 1,000 nested collections
    std::string yaml = "http: {routers: {app1: ";
    app::Router fields;
    for (int level = 0; level < depth; ++level) {
      const std::string part = distinct ? "f" + std::to_string(level) : "a";
      yaml += "{" + part + ": ";
      // With one shared name this overwrites a single entry; with distinct names it collects f0 to
      // f989.
      fields[part] = "x";
    }
    // The two extra braces close the mappings opened after http and routers; the outermost mapping
    // is in block style and has none.
    yaml += "x" + std::string(depth + 2, '}') + "\n";
    auto& cfg = Load(yaml);
    const Built built = Build(cfg);
    EXPECT_EQ(built.error, "");
    EXPECT_EQ(built.table, (app::RouterTable{{"app1", fields}}));
    EXPECT_EQ(built.lines, (std::vector<std::string>{"app1:"}));
  }
}

TEST_F(RouterTableTest, FieldThatIsNotTextFails) {
  struct Row {
    const char* value;
    const char* kind;
  };
  const std::vector<Row> rows = {
      {"5", "integer"},
      {"18446744073709551615", "unsigned integer"},
      {"1.5", "float"},
      {"true", "boolean"},
      {"2024-03-07", "point in time"},
      {"~", "none"},
      {"", "none"},
      {"[a, b]", "list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto& cfg = Load(std::string("http:\n  routers:\n    app1:\n      rule: ") + row.value + "\n");
    const Built built = Build(cfg);
    EXPECT_EQ(built.error,
              std::string("router field \"http.routers.app1.rule\" is ") + row.kind + ", not text");
    // The name line is written before the field's value is checked, so it appears even though the
    // build fails.
    EXPECT_EQ(built.lines, (std::vector<std::string>{"app1:"}));
  }
  // A written dotted key wins the look-up of a leaf's path, so a field can also be a table.
  auto& cfg = Load("http:\n  routers:\n    app1:\n      rule: x\n    app1.rule: {a: b}\n");
  // The nested text x puts app1.rule among the leaf keys, but looking up its full path finds the
  // table {a: b}.
  EXPECT_EQ(Build(cfg).error, "router field \"http.routers.app1.rule\" is table, not text");
}

// The name lines of the failing key and of every key before it are written and stay.
TEST_F(RouterTableTest, LinesBeforeTheFailureStay) {
  auto& cfg = Load(
      "http:\n  routers:\n"
      "    a: {rule: x}\n    b: {rule: y}\n    bad: {port: 80}\n    c: {rule: z}\n"
      "    d: {rule: w}\n");
  const Built built = Build(cfg);
  EXPECT_EQ(built.error, "router field \"http.routers.bad.port\" is integer, not text");
  size_t failing = 0;
  while (failing < cfg.Keys.size() && cfg.Keys[failing].Text() != "bad.port") ++failing;
  ASSERT_LT(failing, cfg.Keys.size());
  // The failing key's own line counts too: if bad.port is at index 2, three lines are expected.
  EXPECT_EQ(built.lines, NameLines(cfg, failing + 1));
}

TEST_F(RouterTableTest, NoTableAtRoutersFailsBeforeAnyLine) {
  // An empty table at routers is accepted, as SmallTables shows; here the value is absent, none,
  // an integer or a list.
  for (const char* yaml : {"", "http: {}\n", "http:\n  routers: 5\n", "http:\n  routers:\n",
                           "http:\n  routers: [a]\n"}) {
    SCOPED_TRACE(yaml);
    auto& cfg = Load(yaml);
    const Built built = Build(cfg);
    EXPECT_NE(built.error, "");
    EXPECT_TRUE(built.lines.empty());
  }
}

TEST(RouterTableDumpTest, ReadableTypeNames) {
  struct StringSink : dump::Sink {
    void Write(std::string_view bytes) override { out.append(bytes); }
    std::string out;
  } sink;
  dump::Dumper dumper(sink, dump::Settings{});
  dumper.Dump(dump::SourceLocation(), app::RouterTable{{"app1", {{"rule", "/one"}}}});
  // The length after a map counts its entries, the one after the string its bytes: 4 for "/one".
  EXPECT_EQ(sink.out,
            "app::RouterTable { #len=1\n"
            "  \"app1\": app::Router { #len=1\n"
            "    \"rule\": std::string(\"/one\"), #len=4\n"
            "  },\n"
            "},\n");
}

}  // namespace
