/*
 * Turns configured directories and a base name into the bytes of one configuration file. Directory
 * texts go through variable expansion and then lexical cleaning, which never looks at the disk.
 * The search over the resulting directories asks the file system only whether a candidate exists,
 * so the chosen path is examined again when it is read. Nothing is kept between calls: the
 * environment, the working directory and the size limit come in as arguments, and failures to read
 * come back as results.
 */
#include "config/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.hpp"
#include "base/unique_fd.hpp"

namespace config {

bool IsSupportedType(std::string_view type) {
  for (std::string_view e : kExtensions) {
    if (e == type) return true;
  }
  return false;
}

std::string CleanDirPath(std::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> levels;
  size_t upLevels = 0;  // leading ".." of a relative path
  size_t i = 0;
  // Removable levels wait in `levels`, while a ".." with nothing to remove is counted apart, so a
  // later ".." cannot cancel it. "../a/../../b" counts one, pushes and pops "a", counts a second,
  // pushes "b" and gives "../../b".
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view level = path.substr(i, slash - i);
    i = slash + 1;
    if (level.empty() || level == ".") continue;
    if (level == "..") {
      if (!levels.empty()) {
        levels.pop_back();
      } else if (!absolute) {
        ++upLevels;
      }
      continue;
    }
    levels.push_back(level);
  }
  std::string out;
  if (absolute) out.push_back('/');
  for (size_t u = 0; u < upLevels; ++u) {
    if (!out.empty()) out.push_back('/');
    out.append("..");
  }
  for (std::string_view level : levels) {
    // An absolute path already ends in "/" here, so its first level adds none.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(level);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// One pass from left to right; an inserted value is not scanned again.
std::string ExpandEnv(std::string_view text, const base::EnvLookup& env) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::string name;
    size_t next = i + 1;
    if (text[next] == '{') {
      size_t close = text.find('}', next + 1);
      // With "${}" or a missing "}" the name stays empty, so only the "$" is copied and the scan
      // goes on at the "{" as plain text.
      if (close != std::string_view::npos && close > next + 1) {
        name = std::string(text.substr(next + 1, close - next - 1));
        next = close + 1;
      }
    } else {
      while (next < text.size() && base::IsWordChar(text[next])) ++next;
      name = std::string(text.substr(i + 1, next - i - 1));
    }
    if (name.empty()) {
      out.push_back('$');
      ++i;
      continue;
    }
    out.append(env(name).value_or(""));
    i = next;
  }
  return out;
}

}  // namespace

std::string ResolveSearchDir(std::string_view path, const base::EnvLookup& env,
                             const std::optional<std::string>& cwd) {
  std::string text(path);
  if (text == "$HOME" || text.starts_with("$HOME/")) {
    // Five is the length of "$HOME", so the slash stays: with HOME "/home/u", "$HOME/conf" becomes
    // "/home/u/conf".
    text = env("HOME").value_or("") + text.substr(5);
  }
  text = ExpandEnv(text, env);
  if (!text.empty() && text[0] == '/') return CleanDirPath(text);
  if (!cwd) return {};
  return CleanDirPath(*cwd + "/" + text);
}

std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return std::string(file);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(file);
  return out;
}

namespace {

// A FIFO or device passes here, so it ends the search and is then refused by ReadConfigFile
// instead of being skipped.
bool IsCandidate(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string_view FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

base::Failure<Error> OsError(std::string_view op, const std::string& path, int err) {
  return Fail(ErrorCode::kSystem, std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::optional<std::string> FindConfigFile(const std::vector<std::string>& dirs,
                                          const std::string& name, bool typeSet) {
  // Directory order outweighs extension order: an "ini" file in the first directory wins over a
  // "json" file in the second.
  for (const std::string& dir : dirs) {
    for (std::string_view ext : kExtensions) {
      std::string candidate = JoinPath(dir, name + "." + std::string(ext));
      if (IsCandidate(candidate)) return candidate;
    }
    if (typeSet) {
      std::string candidate = JoinPath(dir, name);
      if (IsCandidate(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string TypeFromPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // Cutting at the last slash first keeps a dot in a directory name out: "/etc/app.d/config" has
  // no type, while ".env" has type "env".
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(last.substr(dot + 1));
}

Result<std::string> ReadConfigFile(const std::string& path, size_t limit) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return OsError("open", path, errno);
  struct stat st {};
  // The open descriptor is examined, not the path, so the checks hold for the very file that is
  // read.
  if (::fstat(fd.Get(), &st) != 0) return OsError("read", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Fail(
        ErrorCode::kNotRegularFile,
        "read " + path + ": is " + std::string(FileKind(st.st_mode)) + ", not a regular file");
  }
  auto tooLarge = [&] {
    return Fail(ErrorCode::kFileTooLarge,
                "read " + path + ": file larger than " + std::to_string(limit) + " bytes");
  };
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
  std::string bytes;
  // The spare byte leaves room for the read that reports the end, so a file of unchanged size
  // needs no growth. A reported size of zero may still hide content, so reading starts with 4096
  // bytes.
  bytes.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t used = 0;
  while (true) {
    if (used == bytes.size()) {
      if (used > limit) return tooLarge();
      // One byte beyond the limit is enough to prove a file too large: with a limit of 5000, the
      // buffer grows from 4096 to 5001.
      bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd.Get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > limit) return tooLarge();
  }
  // The size counts only as a first guess; the bytes actually read decide the length.
  bytes.resize(used);
  return bytes;
}

}  // namespace config
