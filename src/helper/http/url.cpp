/*
 * Turns the bytes of a request's path and host into forms that can be matched, sent back or
 * refused. The functions share no state and don't call each other, but two pairs must change
 * together: IsCleanUrlPath has to agree with what CleanUrlPath leaves alone, and HasValidEscapes
 * with what PercentDecode accepts. Cleaning treats "%2F" or "%2E" as ordinary name bytes, so only
 * decoded text has such slashes and dots resolved.
 */
#include "helper/http/url.hpp"

#include "base/ascii.hpp"

namespace helper::http {
namespace {

constexpr base::ByteSet kHostByte = base::AlnumAnd("!$%&'()*+,-.:;=[]_~");
constexpr base::ByteSet kPathKeep = base::AlnumAnd("-._~$&+,/:;=@");

}  // namespace

bool IsCleanUrlPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string_view next = path.substr(i + 1);
    if (next.empty()) return true;  // one trailing slash is kept
    if (next.front() == '/') return false;
    if (next.front() == '.') {
      if (next.size() == 1 || next[1] == '/') return false;
      if (next[1] == '.' && (next.size() == 2 || next[2] == '/')) return false;
    }
  }
  return true;
}

std::string CleanUrlPath(std::string_view path) {
  if (path.empty()) return "/";
  // Declared out here because `path` may view it until the return.
  std::string rooted;
  if (path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    path = rooted;
  }
  std::string out = "/";
  out.reserve(path.size());
  std::size_t read = 1;
  const std::size_t size = path.size();
  while (read < size) {
    if (path[read] == '/' || (path[read] == '.' && (read + 1 == size || path[read + 1] == '/'))) {
      ++read;  // a slash or a "." segment; each name written puts its own slash in front
    } else if (path[read] == '.' && path[read + 1] == '.' &&
               (read + 2 == size || path[read + 2] == '/')) {
      // A final "." went to the branch above, so reading path[read + 1] was in range. With "/a/bc"
      // in `out`, the pops leave "/a"; with "/a" they stop at the root.
      read += 2;
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();
      }
    } else {
      if (out.size() > 1) out.push_back('/');
      while (read < size && path[read] != '/') out.push_back(path[read++]);
    }
  }
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

bool HasValidEscapes(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    // "%4" has size 2, so i + 2 = 2 is already past the end.
    if (i + 2 >= raw.size()) return false;
    if (!base::IsHexDigit(raw[i + 1]) || !base::IsHexDigit(raw[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Decodes once: "%252F" gives "%2F". On failure `decoded` keeps the part before the bad escape.
bool PercentDecode(std::string_view raw, std::string& decoded) {
  decoded.clear();
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int high = base::HexValue(raw[i + 1]);
    const int low = base::HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Expects decoded text: "%" is not kept, so an existing "%20" would become "%2520".
void AppendEncodedPath(std::string_view path, std::string& out) {
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (kPathKeep[b]) {
      out.push_back(c);
    } else {
      out.push_back('%');
      base::AppendHex(out, b, 2, base::kUpperHex);
    }
  }
}

// Checks bytes, not structure, so an empty host passes.
bool IsValidHost(std::string_view host) {
  for (const char c : host) {
    if (!kHostByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace helper::http
