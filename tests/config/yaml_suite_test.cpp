// The reader over the YAML test suite: every input marked as an error is rejected, and every
// other input loads or is rejected only for a rule of the configuration format, with the rule
// checked. Counts are printed with the results.
#include <gtest/gtest.h>
#include <libfyaml.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "config/config.hpp"
#include "config/yaml_events.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

const fs::path kSuite = fs::path(ROUTERLAB_SOURCE_DIR) / "tests/config/yaml-test-suite";

struct Case {
  std::string name;
  std::string yaml;
  bool error = false;
};

std::vector<Case> ReadSuite() {
  std::vector<Case> cases;
  for (const auto& entry : fs::recursive_directory_iterator(kSuite)) {
    if (entry.path().filename() != "in.yaml") continue;
    Case c;
    c.name = fs::relative(entry.path().parent_path(), kSuite).string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    c.yaml = ss.str();
    c.error = fs::exists(entry.path().parent_path() / "error");
    cases.push_back(std::move(c));
  }
  std::sort(cases.begin(), cases.end(),
            [](const Case& a, const Case& b) { return a.name < b.name; });
  return cases;
}

struct OwnCase {
  const char* name;
  const char* yaml;
  const char* text;  // of http.routers.a.note
};

const std::vector<OwnCase> kOwnCases = {
    {"folded block, blank line, more-indented line",
     "http:\n  routers:\n    a:\n      note: >\n        x\n\n         y\n", "x\n\n y\n"},
    {"escaped space before a line break",
     "http:\n  routers:\n    a:\n      note: \"z\\ \n       folded\"\n", "z  folded"},
    {"escaped backslash, then an escaped line break",
     "http:\n  routers:\n    a:\n      note: \"z\\\\\\\n        cont\"\n", "z\\cont"},
};

// The suite's cases, then the own ones as valid inputs.
std::vector<Case> AllCases() {
  std::vector<Case> cases = ReadSuite();
  for (const OwnCase& own : kOwnCases) cases.push_back(Case{own.name, own.yaml, false});
  return cases;
}

// Rules of the configuration format that refuse inputs YAML itself accepts, by the code of the
// error; nullptr for any other error.
const char* FormatRule(ErrorCode code) {
  switch (code) {
    case ErrorCode::kRootNotMapping:
      return "the document root is not a mapping";
    case ErrorCode::kDuplicateKey:
      return "written twice";
    case ErrorCode::kKeysCollide:
      return "both read as";
    case ErrorCode::kCollectionKey:
      return "a mapping or sequence cannot be a key";
    case ErrorCode::kMergeValue:
      return "a merge key takes";
    case ErrorCode::kTagMismatch:
      return "cannot read";
    case ErrorCode::kBinary:
      return "invalid !!binary value";
    default:
      return nullptr;
  }
}

// A parser whose diagnostics go nowhere.
fy_parser* QuietParser(const std::string& yaml, fy_diag*& diag) {
  fy_diag_cfg diagCfg;
  fy_diag_cfg_default(&diagCfg);
  diagCfg.fp = nullptr;
  diagCfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  diag = fy_diag_create(&diagCfg);
  fy_diag_set_collect_errors(diag, true);
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  cfg.diag = diag;
  fy_parser* parser = fy_parser_create(&cfg);
  fy_parser_set_string(parser, yaml.data(), yaml.size());
  return parser;
}

// Whether the library, reading the whole stream, finds its fault only after the first document
// has ended: the reader never looks there.
bool FaultAfterFirstDocument(const std::string& yaml) {
  fy_diag* diag = nullptr;
  fy_parser* parser = QuietParser(yaml, diag);
  bool firstEnded = false;
  while (fy_event* event = fy_parser_parse(parser)) {
    if (event->type == FYET_DOCUMENT_END) firstEnded = true;
    fy_parser_event_free(parser, event);
  }
  const bool failed = fy_parser_get_stream_error(parser);
  fy_parser_destroy(parser);
  fy_diag_destroy(diag);
  return firstEnded && failed;
}

TEST(YamlSuiteTest, ErrorsRejectedOthersLoadOrBreakAFormatRule) {
  const std::vector<Case> cases = AllCases();
  ASSERT_GT(cases.size(), 300u);
  size_t errorCases = 0, rejected = 0, laterDocument = 0, valid = 0, loaded = 0;
  std::map<std::string, size_t> byRule;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto err = cfg.LoadBytes(c.yaml);
    if (c.error) {
      ++errorCases;
      if (err) {
        ++rejected;
      } else {
        // Only the first document is read: a fault in a later one goes unseen.
        EXPECT_TRUE(FaultAfterFirstDocument(c.yaml)) << "an invalid input loaded";
        ++laterDocument;
      }
      continue;
    }
    ++valid;
    if (!err) {
      ++loaded;
      for (const Key& key : cfg.LeafKeys()) static_cast<void>(cfg.Lookup(key.Text()));
      continue;
    }
    const char* rule = FormatRule(err->code);
    EXPECT_NE(rule, nullptr) << "a valid input rejected: " << err->message;
    if (rule) ++byRule[rule];
  }
  std::cout << "YAML test suite: " << cases.size() << " cases\n"
            << "  marked error: " << errorCases << ", rejected " << rejected
            << ", loaded because the fault is in a later document " << laterDocument << "\n"
            << "  valid: " << valid << ", loaded " << loaded << ", rejected by a format rule "
            << valid - loaded << "\n";
  for (const auto& [rule, count] : byRule) std::cout << "    " << rule << ": " << count << "\n";
}

// The reader makes every scalar's text from its source; the library's reading of every scalar
// in the suite is the reference, as the suite takes none of the paths where it goes wrong.
TEST(YamlSuiteTest, ScalarTextsMatchTheLibrary) {
  size_t compared = 0;
  for (const Case& c : ReadSuite()) {
    if (c.error) continue;
    SCOPED_TRACE(c.name);
    fy_diag* diag = nullptr;
    fy_parser* parser = QuietParser(c.yaml, diag);
    Result<EventStream> events = EventStream::Open(c.yaml);
    ASSERT_TRUE(events);
    while (fy_event* event = fy_parser_parse(parser)) {
      Result<const Event*> ours = events->Next();
      ASSERT_TRUE(ours && *ours);
      if (event->type == FYET_SCALAR) {
        size_t length = 0;
        const char* text = fy_token_get_text(event->scalar.value, &length);
        EXPECT_EQ((*ours)->text, std::string_view(text, length));
        ++compared;
      }
      fy_parser_event_free(parser, event);
    }
    fy_parser_destroy(parser);
    fy_diag_destroy(diag);
  }
  std::cout << "scalars compared: " << compared << "\n";
  EXPECT_GT(compared, 1000u);
}

// Documents beside the suite whose texts the library reads wrong, at the right length.
TEST(YamlSuiteTest, OwnCasesLoadWithTheirTexts) {
  for (const OwnCase& c : kOwnCases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto err = cfg.LoadBytes(c.yaml);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(cfg.Lookup("http.routers.a.note").AsText(), c.text);
  }
}

}  // namespace
}  // namespace config
