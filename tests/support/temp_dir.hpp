// A fresh directory below the system's temporary directory, removed with its contents when the
// object goes: the working directory of a program under test, or the home of files a test reads.
//
//   test::TempDir dir;
//   dir.Write("assets/config/config.yaml", "http: {}\n");
//   ... dir.Path() ...
#pragma once

#include <string>
#include <string_view>

namespace test {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

  // Writes `content` to the relative path `name`, creating directories; `mode` as for chmod.
  // Returns the file's full path.
  std::string Write(const std::string& name, std::string_view content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace test
