// Every refusal carries the code of the rule that refused it, beside its text: the file steps
// and each rule of the reader, through the public Load and LoadBytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/error.hpp"
#include "config/search.hpp"
#include "support/temp_dir.hpp"

namespace config {
namespace {

// The steps share one temporary directory and depend on their order: the not-found case has to run
// before config.yaml is first written. ReadConfigFile takes an exact path, while Load searches the
// directory by name and type, so an absent file gives kSystem from the first and kNotFound from
// the second.
TEST(ErrorCodeTest, FileSteps) {
  const test::TempDir dir;
  const std::string missing = dir.Path() + "/missing.yaml";
  Result<std::string> read = ReadConfigFile(missing, kMaxFileBytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.Error().code, ErrorCode::kSystem) << read.Error().message;

  // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // rather than fail it. The refusal has to come without waiting for a writer.
  ASSERT_EQ(::mkfifo((dir.Path() + "/fifo").c_str(), 0600), 0);
  read = ReadConfigFile(dir.Path() + "/fifo", kMaxFileBytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.Error().code, ErrorCode::kNotRegularFile) << read.Error().message;

  // The text is five bytes long, so limits of 4 and 5 pin the boundary: a file exactly at the
  // limit is still read whole.
  const std::string five = dir.Write("five", "a: 1\n");
  read = ReadConfigFile(five, 4);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.Error().code, ErrorCode::kFileTooLarge) << read.Error().message;
  read = ReadConfigFile(five, 5);
  ASSERT_TRUE(read) << read.Error().message;
  EXPECT_EQ(*read, "a: 1\n");

  std::optional<Error> error = NewConfig("config", "yaml", dir.Path())->Load();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::kNotFound) << error->message;

  // The file exists by now, so the refusal can only come from the upper-case type, which is not
  // accepted as yaml.
  dir.Write("config.yaml", "a: 1\n");
  error = NewConfig("config", "YAML", dir.Path())->Load();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::kUnsupportedType) << error->message;

  dir.Write("config.yaml", "a: 1\na: 2\n");
  error = NewConfig("config", "yaml", dir.Path())->Load();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ErrorCode::kDuplicateKey) << error->message;
}

TEST(ErrorCodeReaderTest, EachRuleHasItsCode) {
  // Each level is a list of ten aliases to the level before, so a9 stands for 10^10 scalars while
  // the text stays under a kilobyte. Only a limit on expanded values can refuse it; a limit on
  // file size would not.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  struct Row {
    std::string yaml;
    ErrorCode code;
  };
  // The byte-order-mark row passes its length, since the zero byte inside would otherwise end the
  // string after three bytes. Keys a and 'a' are the same text and count as duplicates, while 1
  // and 0x1 are spelled differently and meet only once both resolve to 1.
  const std::vector<Row> cases = {
      {"a: \xff\n", ErrorCode::kEncoding},
      {std::string("\xFF\xFEk\x00x", 5), ErrorCode::kEncoding},
      {"a: [1, 2\n", ErrorCode::kSyntax},
      {"- a\n", ErrorCode::kRootNotMapping},
      {"a: 1\n'a': 2\n", ErrorCode::kDuplicateKey},
      {"n:\n  1: a\n  0x1: b\n", ErrorCode::kKeysCollide},
      {"? [a]\n: 1\n", ErrorCode::kCollectionKey},
      {"m:\n  <<: 1\n", ErrorCode::kMergeValue},
      {"v: !!int abc\n", ErrorCode::kTagMismatch},
      {"v: !!binary '*'\n", ErrorCode::kBinary},
      {"v: *nope\n", ErrorCode::kUnknownAnchor},
      {"a: &a [*a]\n", ErrorCode::kRecursiveAlias},
      {"a: " + std::string(1001, '[') + std::string(1001, ']') + "\n", ErrorCode::kTooDeep},
      {bomb, ErrorCode::kTooManyValues},
  };
  for (const Row& c : cases) {
    SCOPED_TRACE(c.yaml.substr(0, 40));
    Config cfg;
    const std::optional<Error> error = cfg.LoadBytes(c.yaml);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code) << error->message;
  }
}

}  // namespace
}  // namespace config
