// A fresh directory below the system's temporary directory for each test, removed afterwards.
//
//   class ConfigFileTest : public test::TempDirTest {};
//   TEST_F(ConfigFileTest, Reads) { Write("a/config.yaml", "k: v\n"); ... dir_ ... }
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "routerlab_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `content` to `name` below the directory, creating the directories on the way.
  void Write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  std::filesystem::path dir_;
};

}  // namespace test
