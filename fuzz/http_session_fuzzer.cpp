// Arbitrary bytes through the test server's request path. The first two bytes choose where the
// rest is cut; the replies must not depend on the cuts, and the pure pieces keep their laws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/http/router.hpp"
#include "helper/http/session.hpp"
#include "helper/http/sniff.hpp"
#include "helper/http/url.hpp"

namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

void Require(bool condition) {
  if (!condition) std::abort();
}

// Feeds `input` in pieces drawn from `seed` (0: all at once), the way the server does.
std::string Drive(std::string_view input, std::uint32_t seed) {
  static const helper::http::Router router = helper::http::MakeTestRouter();
  helper::http::Session session(router);
  std::string out;
  std::string buffer;
  std::size_t at = 0;
  while (at < input.size() && !session.Closing()) {
    std::size_t piece = input.size() - at;
    if (seed != 0) {
      seed = seed * 1103515245U + 12345U;
      piece = std::min<std::size_t>(piece, 1 + (seed >> 16) % 64);
    }
    buffer.append(input.substr(at, piece));
    at += piece;
    const std::size_t used = session.Feed(buffer, out, kDate);
    Require(used <= buffer.size());
    buffer.erase(0, used);
  }
  Require(out.empty() || out.compare(0, 7, "HTTP/1.") == 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t seed = static_cast<std::uint32_t>(data[0]) << 8 | data[1];
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  Require(Drive(input, 0) == Drive(input, seed | 1));

  // Cleaning is idempotent, and encoding a path decodes back to it.
  const std::string cleaned = helper::http::CleanUrlPath(input);
  Require(!cleaned.empty() && cleaned.front() == '/');
  Require(helper::http::CleanUrlPath(cleaned) == cleaned);
  std::string encoded;
  helper::http::AppendEncodedPath(input, encoded);
  std::string decoded;
  Require(helper::http::PercentDecode(encoded, decoded) && decoded == input);

  Require(!helper::http::SniffContentType(input).empty());
  return 0;
}
