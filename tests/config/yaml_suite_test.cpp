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
#include "config/scalar.hpp"
#include "config/scalar_text.hpp"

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
  const std::vector<Case> cases = ReadSuite();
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

// Single-quoted scalars are unfolded by the reader itself; the library's own reading of every
// single-quoted scalar in the suite is the reference.
TEST(YamlSuiteTest, SingleQuotedScalarsMatchTheLibrary) {
  size_t compared = 0;
  for (const Case& c : ReadSuite()) {
    if (c.error) continue;
    fy_diag* diag = nullptr;
    fy_parser* parser = QuietParser(c.yaml, diag);
    while (fy_event* event = fy_parser_parse(parser)) {
      if (event->type == FYET_SCALAR &&
          fy_token_scalar_style(event->scalar.value) == FYSS_SINGLE_QUOTED) {
        size_t length = 0;
        const char* text = fy_token_get_text(event->scalar.value, &length);
        const fy_mark* start = fy_token_start_mark(event->scalar.value);
        const fy_mark* end = fy_token_end_mark(event->scalar.value);
        std::string_view raw(c.yaml.data() + start->input_pos, end->input_pos - start->input_pos);
        EXPECT_EQ(UnfoldSingleQuoted(raw), std::string_view(text, length)) << c.name;
        ++compared;
      }
      fy_parser_event_free(parser, event);
    }
    fy_parser_destroy(parser);
    fy_diag_destroy(diag);
  }
  std::cout << "single-quoted scalars compared: " << compared << "\n";
  EXPECT_GT(compared, 20u);
}

}  // namespace
}  // namespace config
