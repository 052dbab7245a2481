// The request-head parser on its own: when it decides, and what it reads from a complete head.
#include "helper/http/request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/guarded_bytes.hpp"

namespace {

using helper::http::ParseStatus;
using helper::http::Refusal;

struct Parsed {
  helper::http::ParseResult result;
  helper::http::Request request;
  std::unique_ptr<test::GuardedBytes> guarded;  // the bytes the request's views point into
};

// Offers growing prefixes of `input`, `piece` bytes more each time, with one HeadScan, the way a
// session does, until the parser decides or the input is used up. Prefixes of a few KiB end
// where readable memory ends, so that a look past the bytes given crashes.
Parsed ParseGrowing(std::string_view input, std::size_t piece) {
  constexpr std::size_t kGuardedUpTo = 4096;
  Parsed parsed;
  helper::http::HeadScan scan;
  for (std::size_t size = std::min(piece, input.size());;
       size = std::min(size + piece, input.size())) {
    const std::string_view prefix = input.substr(0, size);
    if (size <= kGuardedUpTo) {
      parsed.guarded = std::make_unique<test::GuardedBytes>(prefix);
      parsed.result = helper::http::ParseRequest(parsed.guarded->View(), parsed.request, scan);
    } else {
      parsed.result = helper::http::ParseRequest(prefix, parsed.request, scan);
    }
    if (parsed.result.status != ParseStatus::kIncomplete || size == input.size()) return parsed;
  }
}

TEST(ParseRequestTest, DecidesAsSoonAsItCan) {
  const std::string longField = "X: " + std::string(helper::http::kMaxHeadBytes, 'a');
  struct Row {
    std::string_view name;
    std::string input;
    ParseStatus status;
    Refusal refusal = Refusal::kBadRequest;
  };
  const std::vector<Row> cases = {
      {"request line incomplete", "GET / HTTP/1.", ParseStatus::kIncomplete},
      {"fields incomplete", "GET / HTTP/1.1\r\nHost: h\r\n", ParseStatus::kIncomplete},
      // A faulty request line is refused before the rest of the head has come.
      {"faulty method, head incomplete", "G(T / HTTP/1.1\r\nHost: h\r\n", ParseStatus::kRefused},
      {"version 2, head incomplete", "GET / HTTP/2.0\r\n", ParseStatus::kRefused,
       Refusal::kUnsupportedVersion},
      {"faulty line in an oversized head", "GET / HTTP/2.0\r\n" + longField, ParseStatus::kRefused,
       Refusal::kUnsupportedVersion},
      {"good line in an oversized head", "GET / HTTP/1.1\r\n" + longField, ParseStatus::kRefused,
       Refusal::kHeadTooLarge},
      // A faulty field is refused only once the head is complete.
      {"faulty field, head incomplete", "GET / HTTP/1.1\r\nHost h\r\n", ParseStatus::kIncomplete},
      {"faulty field in an oversized head", "GET / HTTP/1.1\r\nHost h\r\n" + longField,
       ParseStatus::kRefused, Refusal::kHeadTooLarge},
      {"faulty field, head complete", "GET / HTTP/1.1\r\nHost h\r\n\r\n", ParseStatus::kRefused},
      // Only a whole CR LF is an empty line: a carriage return alone starts the request line.
      {"carriage return alone before the request line", "\rGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       ParseStatus::kRefused},
      {"a byte and a line feed before the request line", "x\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       ParseStatus::kRefused},
      {"complete", "\r\nGET /a?b HTTP/1.1\r\nHost: h\r\n\r\n", ParseStatus::kComplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t piece : {std::string::npos, std::size_t{1}, std::size_t{5}}) {
      if (c.input.size() > 100'000 && piece == 1) continue;
      SCOPED_TRACE(piece);
      const Parsed parsed = ParseGrowing(c.input, piece);
      EXPECT_EQ(parsed.result.status, c.status);
      if (c.status == ParseStatus::kRefused) {
        EXPECT_EQ(parsed.result.refusal, c.refusal);
      }
    }
  }
}

TEST(ParseRequestTest, CompleteHeadIsReadFromTheBytesGiven) {
  const std::string input =
      "\r\nPOST /a%20b?q=1 HTTP/1.0\r\nhost:  h:1 \r\nContent-Length: 4\r\n\r\nbody";
  for (const std::size_t piece : {std::string::npos, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    const Parsed parsed = ParseGrowing(input, piece);
    ASSERT_EQ(parsed.result.status, ParseStatus::kComplete);
    EXPECT_EQ(parsed.result.headSize, input.size() - 4);
    const helper::http::Request& request = parsed.request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.minorVersion, 0);
    EXPECT_EQ(request.rawPath, "/a%20b");
    EXPECT_EQ(request.query, "q=1");
    EXPECT_EQ(request.Host(), "h:1");
    EXPECT_TRUE(request.hasHostField);
    EXPECT_EQ(request.body, helper::http::BodyFraming::kLength);
    EXPECT_EQ(request.contentLength, 4U);
  }
  const Parsed withoutHost = ParseGrowing("GET / HTTP/1.0\r\n\r\n", std::string::npos);
  ASSERT_EQ(withoutHost.result.status, ParseStatus::kComplete);
  EXPECT_FALSE(withoutHost.request.hasHostField);
  EXPECT_EQ(withoutHost.request.Host(), "");
}

}  // namespace
