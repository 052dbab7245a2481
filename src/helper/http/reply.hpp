// Replies of the test server: the framing of a handler's reply (status line, fields, Date,
// Content-Length, sniffed Content-Type, Connection and Transfer-Encoding, assembled by hand into
// one buffer), the Date text, and every reply the server decides itself rather than a route:
// the refusals, 417, "OPTIONS *", the redirect to a clean path and the 404 page.
//
//   helper::http::Reply reply;
//   reply.body = "localhost/ OK\n";
//   std::string out;
//   helper::http::FrameReply(reply, {.minorVersion = 1, .date = date}, out);
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/http/request.hpp"

namespace helper::http {

// Bodies up to this size are sent with Content-Length; longer ones are chunked (HTTP/1.1) or
// delimited by closing the connection (HTTP/1.0).
inline constexpr std::size_t kMaxBufferedBody = 2048;

// What a handler produces: a status, its own fields and the body.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  void Clear() {
    status = 200;
    fields.clear();
    body.clear();
  }
};

struct FramingOptions {
  int minorVersion = 1;
  bool head = false;         // a HEAD request: no body is sent
  bool close = false;        // the connection closes after this reply
  bool keepAlive10 = false;  // an HTTP/1.0 request asked for keep-alive
  std::string_view date;     // an IMF-fixdate
};

// Appends the framed reply to `out`. Returns true when the connection must be closed after it,
// which is so when `close` is set or the framing needs it.
bool FrameReply(const Reply& reply, const FramingOptions& options, std::string& out);

// At least as many bytes as FrameReply appends for `reply`, whatever the options.
inline std::size_t FramedSizeBound(const Reply& reply) {
  // The status line, Date, Content-Length or the chunk framing, the longest sniffed
  // Content-Type, Connection and Transfer-Encoding take less than this together.
  constexpr std::size_t kFixed = 320;
  std::size_t bytes = kFixed + reply.body.size();
  for (const auto& [name, value] : reply.fields) bytes += name.size() + value.size() + 4;
  return bytes;
}

// The standard reason phrase, or "" for a code without one.
std::string_view StatusText(int status);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t when);

// The replies the server decides itself.

// The complete reply for a refusal, from the refusal table in reply.cpp: the status line, a
// plain-text body naming the reason, and a close.
std::string_view RefusalReply(Refusal refusal);

// Answers a request that no route sees: an expectation other than 100-continue (417, and the
// connection closes) and "OPTIONS *" (200, empty). False when the request goes to the router.
bool AnswerUnrouted(const Request& request, Reply& reply, FramingOptions& options);

// A 301 to `location`, without a body.
void RedirectReply(std::string location, Reply& reply);

// The 404 page: plain text, not to be sniffed.
void NotFoundReply(Reply& reply);

}  // namespace helper::http
