// Dates and the framing choices of replies.
#include "helper/http/reply.hpp"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(HttpDateTest, ImfFixdate) {
  EXPECT_EQ(helper::http::FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(helper::http::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(FrameReplyTest, LengthBoundaryAndHandlerFields) {
  helper::http::Reply reply;
  reply.body = std::string(helper::http::kMaxBufferedBody, 'x');
  reply.fields = {{"X-B", "2"}, {"Content-Type", "a/b"}, {"X-A", "1"}};
  std::string out;
  EXPECT_FALSE(helper::http::FrameReply(reply, {.minorVersion = 1, .date = "D"}, out));
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nX-A: 1\r\nX-B: 2\r\nDate: D\r\n"
            "Content-Length: 2048\r\n\r\n" +
                reply.body);

  reply.body.push_back('x');
  out.clear();
  EXPECT_TRUE(helper::http::FrameReply(reply, {.minorVersion = 0, .date = "D"}, out));
  EXPECT_EQ(out, "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\nX-A: 1\r\nX-B: 2\r\nDate: D\r\n\r\n" +
                     reply.body);
}

// Whether a reply says its length: never for statuses without a body (those below 200, 204 and
// 304, whose body is not sent), and for HEAD only when the body it stands for is not empty.
// Fields with equal names keep the handler's order.
TEST(FrameReplyTest, LengthOnlyWhereABodyCanBe) {
  struct Row {
    int status;
    bool head;
    std::string body;
    std::string_view expected;
  };
  const std::array<Row, 6> rows = {{
      {199, false, "x", "HTTP/1.1 199 \r\nX-A: 2\r\nX-A: 1\r\nDate: D\r\n\r\n"},
      {204, false, "", "HTTP/1.1 204 No Content\r\nX-A: 2\r\nX-A: 1\r\nDate: D\r\n\r\n"},
      {304, false, "", "HTTP/1.1 304 Not Modified\r\nX-A: 2\r\nX-A: 1\r\nDate: D\r\n\r\n"},
      {200, true, "", "HTTP/1.1 200 OK\r\nX-A: 2\r\nX-A: 1\r\nDate: D\r\n\r\n"},
      {200, true, "x",
       "HTTP/1.1 200 OK\r\nX-A: 2\r\nX-A: 1\r\nDate: D\r\nContent-Length: 1\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
      {200, false, "",
       "HTTP/1.1 200 OK\r\nX-A: 2\r\nX-A: 1\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  }};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    helper::http::Reply reply;
    reply.status = row.status;
    reply.body = row.body;
    reply.fields = {{"X-A", "2"}, {"X-A", "1"}};
    std::string out;
    helper::http::FrameReply(reply, {.minorVersion = 1, .head = row.head, .date = "D"}, out);
    EXPECT_EQ(out, row.expected);
  }
}

// A head is gathered in a buffer of 256 bytes: a field that fills it to the last byte, one that
// passes it by a byte, and ones that are as long as the buffer or longer must all come out whole
// and in order. "HTTP/1.1 301 Moved Permanently\r\nLocation: " takes 42 bytes.
TEST(FrameReplyTest, HeadsAroundTheGatheringBuffer) {
  for (const std::size_t size :
       std::initializer_list<std::size_t>{213, 214, 215, 255, 256, 257, 600}) {
    SCOPED_TRACE(size);
    std::string location = "/";
    for (std::size_t i = 1; i < size; ++i) location.push_back(static_cast<char>('a' + i % 26));
    helper::http::Reply reply;
    helper::http::RedirectReply(location, reply);
    std::string out = "before";
    helper::http::FrameReply(reply, {.minorVersion = 1, .date = "D"}, out);
    EXPECT_EQ(out, "beforeHTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
                       "\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  }
}

// Replies without fields of their own start with a status line and Date that are reused while
// they stay the same: each reply must still carry its own. The rows run in a thread of their own,
// so that the first meets nothing reused yet; it has the version, status and date of nothing.
TEST(FrameReplyTest, EachReplyCarriesItsOwnStatusAndDate) {
  struct Row {
    int minorVersion;
    int status;
    std::string_view date;
    std::string_view start;
  };
  const std::array<Row, 7> rows = {{
      {0, 0, "", "HTTP/1.0 0 \r\nDate: \r\n"},
      {1, 200, "D1", "HTTP/1.1 200 OK\r\nDate: D1\r\n"},
      {1, 200, "D2", "HTTP/1.1 200 OK\r\nDate: D2\r\n"},
      {0, 200, "D2", "HTTP/1.0 200 OK\r\nDate: D2\r\n"},
      {0, 417, "D2", "HTTP/1.0 417 Expectation Failed\r\nDate: D2\r\n"},
      {1, 417, "D2", "HTTP/1.1 417 Expectation Failed\r\nDate: D2\r\n"},
      {1, 302, "D2", "HTTP/1.1 302 Found\r\nDate: D2\r\n"},
  }};
  std::thread([&rows] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.start);
      helper::http::Reply reply;
      reply.status = row.status;
      std::string out;
      helper::http::FrameReply(reply, {.minorVersion = row.minorVersion, .date = row.date}, out);
      EXPECT_EQ(out.substr(0, row.start.size()), row.start);
    }
  }).join();
}

}  // namespace

// The bound a connection takes from the budget before a reply is made holds the reply as it is
// framed, whatever the options, and is not far above it: a bound too low lets a reply escape
// the budget, one far too high makes replies wait for bytes they never need.
TEST(FrameReplyTest, FramedSizeBoundHoldsEveryFraming) {
  using helper::http::FramingOptions;
  using helper::http::Reply;
  constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const auto make = [](int status, Fields fields, std::string body) {
    Reply reply;
    reply.status = status;
    reply.fields = std::move(fields);
    reply.body = std::move(body);
    return reply;
  };
  const std::vector<Reply> replies = {
      make(200, {}, ""),
      make(301, {{"Location", std::string(3000, '/')}}, ""),
      make(404,
           {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
           "404 page not found\n"),
      make(599, {}, "x"),  // no reason phrase
      make(505, {}, "505 HTTP Version Not Supported"),
      make(200, {}, std::string(helper::http::kMaxBufferedBody, 'h') + "/ OK\n"),  // chunked
      make(200, {}, std::string(1'000'000, 'h')),
      make(200, {}, std::string("\x00\x01\x00\x00", 4)),  // a font: the longest sniffed type
      make(200, {}, "\xFE\xFF"),                          // UTF-16BE text
  };
  for (const Reply& reply : replies) {
    for (const FramingOptions& options :
         {FramingOptions{.minorVersion = 1, .date = kDate},
          FramingOptions{.minorVersion = 1, .head = true, .date = kDate},
          FramingOptions{.minorVersion = 1, .close = true, .date = kDate},
          FramingOptions{.minorVersion = 0, .date = kDate},
          FramingOptions{.minorVersion = 0, .keepAlive10 = true, .date = kDate}}) {
      SCOPED_TRACE(std::to_string(reply.status) + " with a body of " +
                   std::to_string(reply.body.size()) + " bytes on 1." +
                   std::to_string(options.minorVersion) + (options.head ? " HEAD" : "") +
                   (options.close ? " close" : ""));
      std::string out;
      static_cast<void>(helper::http::FrameReply(reply, options, out));
      const std::size_t bound = helper::http::FramedSizeBound(reply);
      EXPECT_GE(bound, out.size());
      EXPECT_LE(bound, out.size() + 400 + (options.head ? reply.body.size() : 0));
    }
  }
}
