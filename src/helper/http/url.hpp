// URL pieces of the test server: path cleaning, percent decoding and encoding, the Host check.
//
//   std::string decoded;
//   if (helper::http::PercentDecode("/a%2Fb", decoded)) ...        // "/a/b"
//   helper::http::CleanUrlPath("/a/../b//c/")                      // "/b/c/"
#pragma once

#include <string>
#include <string_view>

namespace helper::http {

// Lexical cleaning: "" becomes "/", a leading "/" is added, runs of slashes become one, "." is
// dropped, ".." drops the segment before it (at the root it is dropped itself), and a trailing
// slash is kept when the path had one.
std::string CleanUrlPath(std::string_view path);

// True when CleanUrlPath would return `path` unchanged; cheaper than cleaning it.
bool IsCleanUrlPath(std::string_view path);

// True when every "%" starts an escape of two hexadecimal digits.
bool HasValidEscapes(std::string_view raw);

// Resolves %XX escapes into `decoded`; false when an escape is malformed.
bool PercentDecode(std::string_view raw, std::string& decoded);

// Percent-encodes a path for a Location field: unreserved bytes and $&+,/:;=@ stay, every other
// byte becomes %XX with upper-case hex.
void AppendEncodedPath(std::string_view path, std::string& out);

// True when every byte may appear in a Host field.
bool IsValidHost(std::string_view host);

}  // namespace helper::http
