// Dates and the framing choices of replies.
#include "helper/http/reply.hpp"

#include <gtest/gtest.h>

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

}  // namespace
