// The chunked-body skipper, fed whole and in pieces.
#include "helper/http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using helper::http::ChunkedSkipper;

struct SkipResult {
  ChunkedSkipper::Status status;
  std::size_t consumed = 0;
};

// Feeds `body` to a fresh skipper in pieces of `piece` bytes until it stops asking for more.
SkipResult Skip(std::string_view body, std::size_t piece) {
  ChunkedSkipper skipper(262144);
  SkipResult result{ChunkedSkipper::Status::kMore};
  for (std::size_t at = 0; at < body.size();) {
    std::size_t consumed = 0;
    result.status = skipper.Feed(body.substr(at, piece), consumed);
    result.consumed += consumed;
    at += consumed;
    if (result.status != ChunkedSkipper::Status::kMore) break;
  }
  return result;
}

TEST(ChunkedSkipperTest, Table) {
  using Status = ChunkedSkipper::Status;
  const struct {
    std::string_view body;
    Status status;
    std::size_t consumed;
  } cases[] = {
      {"0\r\n\r\n", Status::kDone, 5},
      {"5\r\nhello\r\n0\r\n\r\nnext", Status::kDone, 15},
      {"A;name=value\r\n0123456789\r\n0 ; x\r\nTrailer: x\r\n\r\n", Status::kDone, 47},
      {"0\r\nA:\r\nb-2:\t x y \x80\r\n\r\n", Status::kDone, 22},
      {"5\r\nhel", Status::kMore, 6},
      {"0\r\nTrailer: x\r\n", Status::kMore, 15},
      {"\r\n", Status::kMalformed, 1},
      {"g\r\n", Status::kMalformed, 1},
      {"5x\r\n", Status::kMalformed, 2},
      {"5\r\nhelloX", Status::kMalformed, 9},
      {"5\rX", Status::kMalformed, 3},
      {"5;\x01\r\n", Status::kMalformed, 3},
      {"0000000000000005\r\nhello\r\n0\r\n\r\n", Status::kDone, 30},  // 16 digits at most
      {"00000000000000001\r\n", Status::kMalformed, 17},
      // Every line of the framing ends in CRLF; a bare LF is a fault wherever it stands.
      {"5\nhello\n0\n\n", Status::kMalformed, 2},
      {"5;x\n", Status::kMalformed, 4},
      {"5\r\nhello\n", Status::kMalformed, 9},
      {"0\n\nGET", Status::kMalformed, 2},
      {"0\r\nA: 1\n\r\n", Status::kMalformed, 8},
      {"0\r\n\n", Status::kMalformed, 4},
      {"0\r\n\r\r", Status::kMalformed, 5},
      // A trailer line is a field line.
      {"0\r\n0\r\n\r\nGET /test1 HTTP/1.1\r\n", Status::kMalformed, 5},
      {"0\r\nGET /test1 HTTP/1.1\r\nHost: h\r\n\r\n", Status::kMalformed, 7},
      {"0\r\n: x\r\n\r\n", Status::kMalformed, 4},
      {"0\r\nA : x\r\n\r\n", Status::kMalformed, 5},
      {"0\r\n x: y\r\n\r\n", Status::kMalformed, 4},
      {"0\r\nA: 1\r\n b\r\n\r\n", Status::kMalformed, 10},
      {"0\r\nA: 1\x7f\r\n\r\n", Status::kMalformed, 8},
      {"0\r\nA: 1\rB: 2\r\n\r\n", Status::kMalformed, 9},
      {"40001\r\n", Status::kTooLarge, 262144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    std::string body(c.body);
    if (c.status == Status::kTooLarge) body += std::string(300000, 'x');
    // The outcome must not depend on how the bytes are cut.
    for (const std::size_t piece : {std::string_view::npos, std::size_t{1}, std::size_t{4}}) {
      SCOPED_TRACE(piece);
      const SkipResult result = Skip(body, piece);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.consumed, c.consumed);
    }
  }
}

}  // namespace
