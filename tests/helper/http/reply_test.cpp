// Dates and the framing choices of replies.
#include "helper/http/reply.hpp"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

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

// Whether a reply says its length: never for statuses without a body, and for HEAD only when the
// body it stands for is not empty. Fields with equal names keep the handler's order.
TEST(FrameReplyTest, LengthOnlyWhereABodyCanBe) {
  struct Row {
    int status;
    bool head;
    std::string body;
    std::string_view expected;
  };
  const std::array<Row, 5> rows = {{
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
// they stay the same: each reply must still carry its own.
TEST(FrameReplyTest, EachReplyCarriesItsOwnStatusAndDate) {
  struct Row {
    int minorVersion;
    int status;
    std::string_view date;
    std::string_view start;
  };
  const std::array<Row, 5> rows = {{
      {1, 200, "D1", "HTTP/1.1 200 OK\r\nDate: D1\r\n"},
      {1, 200, "D2", "HTTP/1.1 200 OK\r\nDate: D2\r\n"},
      {0, 200, "D2", "HTTP/1.0 200 OK\r\nDate: D2\r\n"},
      {0, 417, "D2", "HTTP/1.0 417 Expectation Failed\r\nDate: D2\r\n"},
      {1, 417, "D2", "HTTP/1.1 417 Expectation Failed\r\nDate: D2\r\n"},
  }};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start);
    helper::http::Reply reply;
    reply.status = row.status;
    std::string out;
    helper::http::FrameReply(reply, {.minorVersion = row.minorVersion, .date = row.date}, out);
    EXPECT_EQ(out.substr(0, row.start.size()), row.start);
  }
}

}  // namespace
