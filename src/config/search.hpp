// Finding and reading the configuration file: search directories made absolute, the candidate
// names in their fixed order, and a bounded read-in that refuses anything but a regular file.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "config/error.hpp"

namespace config {

// The file types, in the order the search tries them.
inline constexpr std::array<std::string_view, 12> kExtensions = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

bool IsSupportedType(std::string_view type);

// Lexical cleaning of a file system path: runs of "/" become one, "." levels go, ".." removes the
// level before it (never above the root of an absolute path), no trailing "/" but for the root;
// "" gives ".".
std::string CleanDirPath(std::string_view path);

// "$HOME" or a leading "$HOME/" replaced by HOME, then $NAME and ${NAME} by their values (empty
// when unset; a "$" with no name after it stays), then made absolute against `cwd` and cleaned.
// With a relative path and no `cwd`, the result is the empty path.
std::string ResolveSearchDir(std::string_view path, const base::EnvLookup& env,
                             const std::optional<std::string>& cwd);

// `dir` joined with `file`; an empty `dir` leaves `file` relative.
std::string JoinPath(std::string_view dir, std::string_view file);

// The first candidate that exists and is not a directory (symbolic links followed): in each
// directory name.<extension> in the order above, then the bare name when `typeSet`. A candidate
// that cannot be examined counts as absent.
std::optional<std::string> FindConfigFile(const std::vector<std::string>& dirs,
                                          const std::string& name, bool typeSet);

// The type the file at `path` declares: the text after the last "." of its last level, empty
// when there is none.
std::string TypeFromPath(std::string_view path);

// The bytes of the regular file at `path`, read whole. Opening never blocks (a FIFO without a
// writer included); anything but a regular file is refused with kNotRegularFile, a file larger
// than `limit` bytes with kFileTooLarge, and a failing system call with kSystem.
[[nodiscard]] Result<std::string> ReadConfigFile(const std::string& path, size_t limit);

}  // namespace config
