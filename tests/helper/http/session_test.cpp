// The test server's wire behaviour without sockets: request bytes in, reply bytes out.
#include "helper/http/session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using helper::http::Session;

// The date is handed to each Feed rather than read from a clock, so whole replies can be compared
// byte for byte. DATE below must spell the same text. Change one without the other and every row
// whose reply carries a Date field fails.
constexpr std::string_view kDate = "Sun, 20 Dec 2026 06:17:41 GMT";
// A macro and not a constant, since only literals join with their neighbours at compile time. In
// `longPath + "?q\r\n" DATE "Content-Length: 0\r\n\r\n"` the three literals become one before the
// plus is applied. Straight after a std::string a plus sign is needed.
#define DATE "Date: Sun, 20 Dec 2026 06:17:41 GMT\r\n"
// The type line of replies whose handler set none, where it is found from the body. Such a line
// comes after Date and, if there is one, Content-Length, while a type set as a field of the reply
// comes before Date, as in NOT_FOUND. The place of this macro in an expected reply is therefore
// part of what is tested.
#define TEXT "Content-Type: text/plain; charset=utf-8\r\n"
// A whole reply, head and body. The length of 19 is the 18 characters of "404 page not found" and
// the line feed. The reply's own two fields stand before Date. A HEAD row can't use this macro,
// because the same head must then come without the body, so that row spells its head out.
#define NOT_FOUND                                                         \
  "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n" \
  "X-Content-Type-Options: nosniff\r\n" DATE "Content-Length: 19\r\n\r\n404 page not found\n"
// The interim reply is a status line and an empty line, with no Date or other field. It is
// expected in front of the final reply, and only for HTTP/1.1 requests that have a body still to
// be read: a length of 0, no body at all or a 1.0 request gives none.
#define CONTINUE "HTTP/1.1 100 Continue\r\n\r\n"
// `status` must be a string literal, since it is pasted in twice: once as the rest of the status
// line and once as the body. A detail such as ": malformed Host header" is therefore expected in
// both places. These replies carry neither Date nor Content-Length, so the end of the connection
// marks the end of the body. They say HTTP/1.1 even when the request was 1.0 or 0.9.
#define REFUSED(status) \
  "HTTP/1.1 " status    \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" status

// What one run of Drive leaves behind. The replies to all requests of the input are joined in
// `out` with nothing between them, so a missing, extra or misplaced reply shows up as a difference
// in one string comparison.
struct Outcome {
  std::string out;
  // Taken once, after the last Feed. It tells a session that would go on reading from one that has
  // ended, which the bytes in `out` alone don't always show: an HTTP/1.0 reply may close without a
  // Connection field.
  bool closing = false;
};

// The router is built at the first call and lives until the program ends, so the reference
// outlasts each Session made from it. The tests share this one object and get it as const, so no
// row can change the routes for a later one.
const helper::http::Router& TestRouter() {
  static const helper::http::Router router = helper::http::MakeTestRouter();
  return router;
}

// Feeds `input` in pieces of `piece` bytes the way the server does: bytes left unconsumed are
// offered again with the next piece.
Outcome Drive(std::string_view input, std::size_t piece = std::string_view::npos) {
  // A new session for each run: a row that closes its connection or stops in the middle of a body
  // has no effect on the next run.
  Session session(TestRouter());
  Outcome outcome;
  std::string buffer;
  // The loop ends when the input is used up or the session is closing, so pieces after a closing
  // reply are never offered. An empty input makes no Feed call at all.
  for (std::size_t at = 0; at < input.size() && !session.Closing(); at += piece) {
    // substr cuts the count down to what is left, so the last piece may be short, and npos takes
    // the whole input at once. New bytes go behind the ones kept from earlier rounds, so the
    // session sees an unfinished head as one unbroken run from its first byte.
    buffer.append(input.substr(at, piece));
    // Feed adds to `out` and does not replace it, so replies pile up over the calls. With the
    // whole input in one piece there is just one call, and it must answer all pipelined requests
    // in it by itself, because nothing calls again for the rest.
    const std::size_t used = session.Feed(buffer, outcome.out, kDate);
    EXPECT_LE(used, buffer.size());
    // Only the used bytes go. While a head is incomplete that is 0, and the buffer grows until the
    // head can be decided. Dropping more would lose the start of a request; dropping less would
    // feed body bytes twice.
    buffer.erase(0, used);
    if (piece == std::string_view::npos) break;
  }
  outcome.closing = session.Closing();
  return outcome;
}

// `start`, then filler bytes, then `end`: `total` bytes in all.
std::string Padded(std::string_view start, std::size_t total, std::string_view end) {
  // `total` must be at least the sizes of `start` and `end` together: the subtraction is unsigned,
  // and a smaller total would wrap to a huge count. For a start of 28 bytes ("GET / HTTP/1.1",
  // "Host: h" and "X: " with their line ends), an end of 4 and a total of 1,052,672, the filler is
  // 1,052,640 bytes.
  return std::string(start) + std::string(total - start.size() - end.size(), 'a') +
         std::string(end);
}

// One connection's input and the exact bytes it must produce. An empty `reply` is an expectation
// too: the session must still be waiting, for instance for the rest of a body. `name` is a view,
// so it needs a string that outlives the row; the tables give it literals. The other two are owned
// strings because many rows build them from parts.
struct Case {
  std::string_view name;
  std::string request;
  std::string reply;
  // Rows that leave this out expect the connection to stay open, so a session that closes without
  // need fails them even when its reply is right.
  bool closing = false;
};

// Rows whose requests are accepted, along with the 417 replies to unknown expectations. In the
// test router's replies the body is the request's host followed by the path and " OK", so the body
// shows which host and which route were taken. A change in the wording of the handlers therefore
// changes nearly every length here.
std::vector<Case> RoutingCases() {
  // Long enough to pass the 2,048 bytes up to which a body gets a length: with the 10 bytes of
  // "/test1 OK\n" it makes 2,110.
  const std::string longHost(2100, 'h');
  const std::string longBody = longHost + "/test1 OK\n";
  // Holds the chunk size as the reply must write it, in lower-case hexadecimal without leading
  // zeros: 2,110 is 83e. The text ends in a zero byte, so the row can make a string from
  // `size.data()` alone.
  std::array<char, 16> size{};
  std::snprintf(size.data(), size.size(), "%zx", longBody.size());
  // Only the head. Each row adds its own chunks, last chunk and trailer, so the rows differ in
  // just the framing under test. Chunk sizes are hexadecimal: in the row of 3 MB, 16e360 stands
  // for 1,500,000 bytes, sent twice.
  const std::string chunked =
      "POST /test2 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The same head with an expectation. The interim reply must come once the head is read, even if
  // the chunks lie in the same buffer behind it, so the output is the same however the input is
  // cut.
  const std::string chunkedContinue =
      "POST /test2 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: "
      "chunked\r\n\r\n";
  // Put behind a body to find out where the session believes that body ended. If it stops a byte
  // early or late, this request is misread and test1 does not appear. Behind a closing request it
  // must leave no trace in the output.
  const std::string next = "GET /test1 HTTP/1.1\r\nHost: h\r\n\r\n";
  // The answer to `next`. The 11 bytes are "h", "/test1 OK" and the line feed.
  const std::string test1 =
      "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT "\r\nh/test1 OK\n";
  // The rows send the request with a body to /test2 and the following one to /test1. The two
  // bodies differ, so `test2 + test1` proves the order of the replies as well as their number.
  const std::string test2 =
      "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT "\r\nh/test2 OK\n";
  // The reply when the connection ends after a request to /test2, either because the client asked
  // for it or because the chunked body broke its framing. The request is still answered with 200
  // in both cases; only the Connection field and the closing differ.
  const std::string test2Close = "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT
                                 "Connection: close\r\n\r\nh/test2 OK\n";
  // With "/test1 OK\n" after them, bodies of 2,048 and 2,049 bytes.
  const std::string host2038(2038, 'h');
  // One byte over the limit changes the framing. On 1.1 the body goes out as a single chunk of 801
  // hexadecimal, which is 2,049. On 1.0 there is no chunking, so the end of the connection must
  // mark the end of the body, and the client's keep-alive is not honoured. HEAD sends no body and
  // so keeps the 1.0 connection.
  const std::string host2039(2039, 'h');
  // The probe for 1.0 connections. It asks for no keep-alive, so its own reply ends the
  // connection: rows that reach it expect test1Of10 and then a closed session, although the
  // request before it kept the connection open.
  const std::string next10 = "GET /test1 HTTP/1.0\r\n\r\n";
  // Redirects whose heads are longer than the buffer a head is gathered in.
  const std::string longPath = "/" + std::string(300, 'p');
  // Host and port together are 1,002 bytes. In the redirect they come between the scheme and the
  // cleaned path, so this long part is neither at the start nor at the end of the Location value.
  const std::string longAuthority = std::string(1000, 'a') + ":1";
  // The closing form of test1, for rows that mix keep-alive, empty list elements and close in
  // Connection. `next` follows in the input and must stay unanswered.
  const std::string test1Close = "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT
                                 "Connection: close\r\n\r\nh/test1 OK\n";
  // next10 has no Host field, which 1.0 allows. The host part of the body is then empty and the
  // length is 10, not 11. The reply closes the connection without a Connection field, as that is
  // the default on 1.0.
  const std::string test1Of10 =
      "HTTP/1.0 200 OK\r\n" DATE "Content-Length: 10\r\n" TEXT "\r\n/test1 OK\n";
  // Redirect rows show the order of the path's steps: decode, clean, encode again.
  // "/a%2f..%2F%7e%20x//%C3%A9" decodes to "/a/../~ x//" and two bytes of UTF-8; cleaning drops
  // "a/.." and the double slash; encoding restores only what needs it, giving "/~%20x/%C3%A9". The
  // query takes no part in this, so even "%zz" in it is copied as it came.
  return {
      {"root with an address host", "GET / HTTP/1.1\r\nHost: 192.168.1.20:3001\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 22\r\n" TEXT "\r\n192.168.1.20:3001/ OK\n"},
      {"test1", "GET /test1 HTTP/1.1\r\nHost: localhost:3002\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 24\r\n" TEXT "\r\nlocalhost:3002/test1 OK\n"},
      {"any method, body unread by the handler",
       "DELETE /test2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT "\r\nh/test2 OK\n"},
      {"query ignored", "GET /test1?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT "\r\nh/test1 OK\n"},
      {"path decoded before matching", "GET /test%31 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT "\r\nh/test1 OK\n"},
      {"host letter case kept", "GET / HTTP/1.1\r\nHost: LocalHost:3001\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 19\r\n" TEXT "\r\nLocalHost:3001/ OK\n"},
      {"empty Host field", "GET / HTTP/1.1\r\nHost:\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 5\r\n" TEXT "\r\n/ OK\n"},
      {"trailing slash", "GET /test1/ HTTP/1.1\r\nHost: h\r\n\r\n", NOT_FOUND},
      {"letter case counts", "GET /TEST1 HTTP/1.1\r\nHost: h\r\n\r\n", NOT_FOUND},
      {"unknown path", "GET /test3 HTTP/1.1\r\nHost: h\r\n\r\n", NOT_FOUND},
      {"lowest visible byte in the target", "GET /! HTTP/1.1\r\nHost: h\r\n\r\n", NOT_FOUND},
      {"double slash", "GET //test1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /test1\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"redirect keeps the query", "GET //test1?x=1&y=%zz HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /test1?x=1&y=%zz\r\n" DATE
       "Content-Length: 0\r\n\r\n"},
      {"redirect keeps an empty query", "GET //test1? HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /test1?\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"dot segment", "GET /./test2 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /test2\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"dot-dot segment", "GET /test1/../test2 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /test2\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"two slashes", "GET // HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"dot-dot at the root", "GET /.. HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"trailing slashes", "GET /test1// HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /test1/\r\n" DATE "Content-Length: 0\r\n\r\n"},
      {"redirect re-encodes the decoded path",
       "GET /a%2f..%2F%7e%20x//%C3%A9 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /~%20x/%C3%A9\r\n" DATE
       "Content-Length: 0\r\n\r\n"},
      {"redirect keeps sub-delimiters", "GET /$&+,:;=@//x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /$&+,:;=@/x\r\n" DATE
       "Content-Length: 0\r\n\r\n"},
      {"HEAD", "HEAD /test1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT "\r\n"},
      {"HEAD redirect has no length", "HEAD //test1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /test1\r\n" DATE "\r\n"},
      {"HEAD 404", "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n" DATE "Content-Length: 19\r\n\r\n"},
      {"absolute form: the target's host wins",
       "GET http://Example.COM:8080/test1 HTTP/1.1\r\nHost: other\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 26\r\n" TEXT "\r\nExample.COM:8080/test1 OK\n"},
      {"absolute form redirect keeps scheme and host",
       "GET HTTP://h:1//test1?q HTTP/1.1\r\nHost: other\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: HTTP://h:1/test1?q\r\n" DATE
       "Content-Length: 0\r\n\r\n"},
      {"absolute form without a path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://h/\r\n" DATE
       "Content-Length: 0\r\n\r\n"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" DATE "Content-Length: 5\r\n" TEXT "\r\n/ OK\n", true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" DATE "Content-Length: 5\r\n" TEXT
       "Connection: keep-alive\r\n\r\n/ OK\n"},
      {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: foo, close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "Connection: close\r\n\r\nh/ OK\n",
       true},
      {"later 1.x minor answered as 1.1", "GET / HTTP/1.7\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "\r\nh/ OK\n"},
      {"empty lines before the request", "\r\n\nGET / HTTP/1.1\nHost: h\n\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "\r\nh/ OK\n"},
      {"long body chunked on 1.1", "GET /test1 HTTP/1.1\r\nHost: " + longHost + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE TEXT "Transfer-Encoding: chunked\r\n\r\n" +
           std::string(size.data()) + "\r\n" + longBody + "\r\n0\r\n\r\n"},
      {"long body close-delimited on 1.0",
       "GET /test1 HTTP/1.0\r\nConnection: keep-alive\r\nHost: " + longHost + "\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" DATE TEXT "\r\n" + longBody, true},
      {"long body on HEAD: neither length nor chunks",
       "HEAD /test1 HTTP/1.1\r\nHost: " + longHost + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE TEXT "\r\n"},
      {"sniffed type follows the body", "GET / HTTP/1.1\r\nHost: BM\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 7\r\nContent-Type: image/bmp\r\n\r\nBM/ OK\n"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" DATE "\r\n"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: teapot\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      // A client that waits to be told to send its body is told, and the body is read; the
      // reply follows it and the connection goes on.
      {"100-continue: told to send, the body is read",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello" +
           next,
       CONTINUE "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "\r\nh/ OK\n" + test1},
      {"100-continue: the reply waits for the body",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhell",
       CONTINUE},
      {"100-continue on a chunked body", chunkedContinue + "5\r\nhello\r\n0\r\n\r\n" + next,
       CONTINUE + test2 + test1},
      {"100-continue without a body: nothing to tell",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n" +
           next,
       test2 + test1},
      {"100-continue with Connection: close reads the body, then closes",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nConnection: close\r\n"
       "Content-Length: 5\r\n\r\nhello",
       CONTINUE + test2Close, true},
      {"length and chunked together",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "Connection: close\r\n\r\nh/ OK\n",
       true},
      {"Connection: close waits for the body",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhel", ""},
      {"Connection: close reads the body, then closes",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
       test2Close, true},
      {"malformed chunked body",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "Connection: close\r\n\r\nh/ OK\n",
       true},
      {"trailer fields, then the next request",
       chunked + "5\r\nhello\r\n0\r\nA: 1\r\nB:\r\n\r\n" + next, test2 + test1},
      {"bare LF in the head, CRLF in the body",
       "POST /test2 HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\n\n5\r\nhello\r\n0\r\n\r\n"
       "GET /test1 HTTP/1.1\nHost: h\n\n",
       test2 + test1},
      // Chunked framing that a front proxy may read differently is answered, then the connection
      // ends: nothing after the fault is taken for a request.
      {"bare LF throughout the body", chunked + "5\nhello\n0\n\n" + next, test2Close, true},
      {"bare LF after chunk data", chunked + "5\r\nhello\n0\r\n\r\n" + next, test2Close, true},
      {"bare LF after the last chunk", chunked + "0\n\r\n" + next, test2Close, true},
      {"bare LF after a trailer field", chunked + "0\r\nA: 1\n\r\n" + next, test2Close, true},
      {"bare LF ending the body", chunked + "0\r\n\n" + next, test2Close, true},
      {"trailer line without a colon", chunked + "0\r\n0\r\n\r\n" + next, test2Close, true},
      {"request line as a trailer line", chunked + "0\r\n" + next + next, test2Close, true},
      {"folded trailer line", chunked + "0\r\nA: 1\r\n 2\r\n\r\n" + next, test2Close, true},
      {"length with leading zeros",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nContent-Length: 0000000000000000005\r\n\r\nhello" + next,
       test2 + test1},
      {"length with a hundred leading zeros",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::string(100, '0') +
           "5\r\n\r\nhello" + next,
       test2 + test1},
      {"largest length: the reply waits for the body",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n" +
           std::string(1000, 'b'),
       ""},
      {"100-continue with an empty element after it",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue,\r\nContent-Length: 5\r\n\r\n",
       CONTINUE},
      {"100-continue after an empty element",
       "GET /test1 HTTP/1.1\r\nHost: h\r\nExpect: , 100-continue\r\n\r\n" + next, test1 + test1},
      {"only empty expectations", "GET /test1 HTTP/1.1\r\nHost: h\r\nExpect: ,\t,\r\n\r\n", test1},
      {"a second expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue, x\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\n" DATE "Content-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      // The limits, in their documented numbers. A head of 1,052,672 bytes is read.
      {"head of exactly 1,052,672 bytes",
       Padded("GET / HTTP/1.1\r\nHost: h\r\nX: ", 1'052'672, "\r\n\r\n"),
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "\r\nh/ OK\n"},
      // A body of any size is read and dropped; the connection goes on after it.
      {"body of 3 MB, then the next request",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3000000\r\n\r\n" +
           std::string(3'000'000, 'b') + next,
       test2 + test1},
      {"chunked body of 3 MB in two chunks, then the next request",
       chunked + "16e360\r\n" + std::string(1'500'000, 'b') + "\r\n16e360\r\n" +
           std::string(1'500'000, 'b') + "\r\n0\r\n\r\n" + next,
       test2 + test1},
      // A reply body of up to 2,048 bytes is sent with its length.
      {"body of exactly 2,048 bytes has a length",
       "GET /test1 HTTP/1.1\r\nHost: " + host2038 + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 2048\r\n" TEXT "\r\n" + host2038 +
           "/test1 OK\n"},
      {"body of 2,049 bytes chunked on 1.1",
       "GET /test1 HTTP/1.1\r\nHost: " + host2039 + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE TEXT "Transfer-Encoding: chunked\r\n\r\n801\r\n" + host2039 +
           "/test1 OK\n\r\n0\r\n\r\n"},
      {"body of exactly 2,048 bytes keeps a 1.0 connection",
       "GET /test1 HTTP/1.0\r\nConnection: keep-alive\r\nHost: " + host2038 + "\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" DATE "Content-Length: 2048\r\n" TEXT "Connection: keep-alive\r\n\r\n" +
           host2038 + "/test1 OK\n"},
      {"body of 2,049 bytes close-delimited on 1.0",
       "GET /test1 HTTP/1.0\r\nConnection: keep-alive\r\nHost: " + host2039 + "\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" DATE TEXT "\r\n" + host2039 + "/test1 OK\n", true},
      {"HEAD of a 2,049-byte body keeps a 1.0 connection",
       "HEAD /test1 HTTP/1.0\r\nConnection: keep-alive\r\nHost: " + host2039 + "\r\n\r\n" + next10,
       "HTTP/1.0 200 OK\r\n" DATE TEXT "Connection: keep-alive\r\n\r\n" + test1Of10, true},
      // Field names and the tokens of Connection, Transfer-Encoding and Expect are
      // case-insensitive.
      {"Connection: Close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n" + next,
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "Connection: close\r\n\r\nh/ OK\n",
       true},
      {"field names in any case",
       "POST /test2 HTTP/1.1\r\nHOST: h\r\ncontent-LENGTH: 5\r\n\r\nx y z" + next, test2 + test1},
      {"transfer coding in any case",
       "POST /test2 HTTP/1.1\r\nHost: h\r\ntransfer-encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n"
       "\r\n" +
           next,
       test2 + test1},
      {"expectation in any case",
       "POST / HTTP/1.1\r\nHost: h\r\nEXPECT: 100-Continue\r\nContent-Length: 5\r\n\r\n", CONTINUE},
      {"Host with an underscore", "GET / HTTP/1.1\r\nHost: my_host:3001\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 17\r\n" TEXT "\r\nmy_host:3001/ OK\n"},
      {"Host in brackets", "GET / HTTP/1.1\r\nHost: [::1]:3001\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 15\r\n" TEXT "\r\n[::1]:3001/ OK\n"},
      {"absolute form with a bracketed host",
       "GET http://[::1]:3001/test1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 20\r\n" TEXT "\r\n[::1]:3001/test1 OK\n"},
      {"tab and obs-text in a field value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\tb\xff\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "\r\nh/ OK\n"},
      {"obs-text in the target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n", NOT_FOUND},
      // HTTP/1.0 keep-alive through the replies that frame themselves differently.
      {"HTTP/1.0 keep-alive HEAD redirect",
       "HEAD //test1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + next10,
       "HTTP/1.0 301 Moved Permanently\r\nLocation: /test1\r\n" DATE
       "Connection: keep-alive\r\n\r\n" +
           test1Of10,
       true},
      {"HTTP/1.0 keep-alive refused expectation",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: teapot\r\n\r\n" + next10,
       "HTTP/1.0 417 Expectation Failed\r\n" DATE "Content-Length: 0\r\n\r\n", true},
      // A 1.0 client does not wait for 100 Continue: its body follows, and is read.
      {"HTTP/1.0 keep-alive with 100-continue",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: "
       "5\r\n\r\nhello" +
           next10,
       "HTTP/1.0 200 OK\r\n" DATE "Content-Length: 5\r\n" TEXT
       "Connection: keep-alive\r\n\r\n/ OK\n" +
           test1Of10,
       true},
      {"tab after a chunk size", chunked + "5\t\r\nhello\r\n0\r\n\r\n" + next, test2 + test1},
      {"redirect of a long path", "GET /" + longPath + "?q HTTP/1.1\r\nHost: h\r\n\r\n" + next,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: " + longPath +
           "?q\r\n" DATE "Content-Length: 0\r\n\r\n" + test1},
      {"redirect of a long path on HEAD", "HEAD /" + longPath + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: " + longPath + "\r\n" DATE "\r\n"},
      {"redirect keeps a long authority",
       "GET http://" + longAuthority + "/./test1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://" + longAuthority +
           "/test1\r\n" DATE "Content-Length: 0\r\n\r\n"},
      // Where a field may be read more than one way, the reading chosen.
      {"one length twice, blanks apart",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\ncontent-length:5\t\r\n\r\nhello" +
           next,
       test2 + test1},
      {"Host with an empty port", "GET / HTTP/1.1\r\nHost: h:\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 7\r\n" TEXT "\r\nh:/ OK\n"},
      {"no blank after the colon, tabs around the value", "GET / HTTP/1.1\r\nHost:\th \t\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "\r\nh/ OK\n"},
      {"empty list elements and blanks around them",
       "GET /test1 HTTP/1.1\r\nHost: h\r\nConnection: \t,  close\t, \r\n\r\n" + next, test1Close,
       true},
      // Close wins over keep-alive, whichever comes last.
      {"close, then keep-alive",
       "GET /test1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
       "Connection: keep-alive\r\n\r\n" +
           next,
       test1Close, true},
      {"HTTP/1.0 close, then keep-alive",
       "GET /test1 HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n" + next10,
       "HTTP/1.0 200 OK\r\n" DATE "Content-Length: 10\r\n" TEXT "\r\n/test1 OK\n", true},
      {"empty member beside chunked",
       "POST /test2 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: , chunked,\r\n\r\n5\r\nhello\r\n0\r\n"
       "\r\n" +
           next,
       test2 + test1},
  };
}

// Rows whose request is refused. Each expects a single error reply and a closed session, so bytes
// behind the fault must never be answered, even where they would form a good request.
std::vector<Case> RefusalCases() {
  // The 400 without a detail. It stands for faults in the request line, for lines that are no
  // field line at all (no colon, or folded), for a repeated Host and for contradictory or
  // malformed framing fields.
  const std::string bad = REFUSED("400 Bad Request");
  // Expected only on 1.1, as a 1.0 request may omit Host. A host in an absolute-form target does
  // not make up for the missing field. An empty Host field counts as present and is accepted.
  const std::string missingHost = REFUSED("400 Bad Request: missing required Host header");
  // Judged before field values in general: a control byte in Host gives this text and not the one
  // for an invalid value. Two Host fields are refused earlier still, with the plain 400, even if
  // the first is malformed.
  const std::string malformedHost = REFUSED("400 Bad Request: malformed Host header");
  // For a line that has a colon but no proper name before it: an empty name, a blank before the
  // colon, or a byte that may not stand in a token.
  const std::string badName = REFUSED("400 Bad Request: invalid header name");
  // For control bytes, among them NUL, DEL and a carriage return without its line feed. Tabs and
  // bytes from 0x80 up are allowed, as the row with "a\tb\xff" in the routing table shows.
  const std::string badValue = REFUSED("400 Bad Request: invalid header value");
  // For a well-formed version whose major number is not 1, such as 2.0 or 0.9; 1.7 is answered as
  // 1.1. A version that doesn't have the right form, such as "HTTP/1,1", gets the plain 400
  // instead. The target is checked before the version, so a bad target with version 2 gives 400.
  const std::string badVersion =
      REFUSED("505 HTTP Version Not Supported: unsupported protocol version");
  // Spelled out because REFUSED would repeat the status in the body, and here the body is a
  // sentence of its own. An unknown coding wins over a bad length or a missing Host, but on a 1.0
  // request any Transfer-Encoding in these rows gives the plain 400.
  const std::string unknownCoding =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\nUnsupported transfer encoding";
  // Ends after the Host line without the empty line, so a row can add the faulty field. The row
  // must then close the head itself with "\r\n\r\n"; without it the session would wait for more
  // and not refuse.
  const std::string header = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Some rows rest on their numbers. The largest length accepted is 9223372036854775807, so one
  // more is refused. 18446744073709551621 is 2 to the power of 64 plus 5: a 64-bit count that
  // wrapped would read it as 5, just the size of the "hello" behind it. The row with a NUL passes
  // a count of 12 to std::string, as the literal would otherwise end at that byte.
  return {
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", bad, true},
      {"invalid method token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"target not a path", "GET test1 HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"malformed escape", "GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"user info in absolute form", "GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"absolute form without host", "GET http:/// HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"authority form", "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"malformed version", "GET / HTTP/1.1x\r\nHost: h\r\n\r\n", bad, true},
      {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"no version", "GET /\r\nHost: h\r\n\r\n", bad, true},
      {"empty request line is refused once complete", "  \r\n\r\n", bad, true},
      {"line without colon", header + "NoColon\r\n\r\n", bad, true},
      {"folded line", header + "X: a\r\n b\r\n\r\n", bad, true},
      {"content length not digits", header + "Content-Length: 1e3\r\n\r\n", bad, true},
      {"content length signed", header + "Content-Length: +3\r\n\r\n", bad, true},
      {"content length list", header + "Content-Length: 3, 3\r\n\r\n", bad, true},
      {"content length empty", header + "Content-Length:\r\n\r\n", bad, true},
      {"content length too long", header + "Content-Length: 9999999999999999999\r\n\r\n", bad,
       true},
      {"content length one past the largest",
       header + "Content-Length: 9223372036854775808\r\n\r\n", bad, true},
      {"content length that wraps to 5",
       header + "Content-Length: 18446744073709551621\r\n\r\nhello", bad, true},
      {"two different lengths", header + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", bad,
       true},
      {"chunked twice", header + "Transfer-Encoding: chunked, chunked\r\n\r\n", bad, true},
      {"chunked on 1.0", "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", bad, true},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n",
       REFUSED("400 Bad Request: missing required Host header"), true},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       REFUSED("400 Bad Request: malformed Host header"), true},
      {"Host with markup", "GET / HTTP/1.1\r\nHost: <b>\r\n\r\n",
       REFUSED("400 Bad Request: malformed Host header"), true},
      {"space before colon", header + "X-A : b\r\n\r\n",
       REFUSED("400 Bad Request: invalid header name"), true},
      {"empty header name", header + ": b\r\n\r\n", REFUSED("400 Bad Request: invalid header name"),
       true},
      {"control byte in value", header + "X-A: b\x7f\r\n\r\n",
       REFUSED("400 Bad Request: invalid header value"), true},
      {"bare CR in value", header + "X-A: b\rc\r\n\r\n",
       REFUSED("400 Bad Request: invalid header value"), true},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
       REFUSED("505 HTTP Version Not Supported: unsupported protocol version"), true},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n",
       REFUSED("505 HTTP Version Not Supported: unsupported protocol version"), true},
      {"unknown transfer coding", header + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nUnsupported transfer encoding",
       true},
      {"empty transfer coding", header + "Transfer-Encoding: \r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nUnsupported transfer encoding",
       true},
      {"port not digits", "GET http://h:8o/ HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"port starting with a letter", "GET http://h:o8/ HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"percent sign in an absolute-form host", "GET http://h%41/ HTTP/1.1\r\nHost: h\r\n\r\n", bad,
       true},
      {"port without a host", "GET http://:80/ HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"bracketed host, port not digits", "GET http://[::1]:8o/ HTTP/1.1\r\nHost: h\r\n\r\n", bad,
       true},
      {"text after a bracketed host", "GET http://[::1]x/ HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"empty brackets", "GET http://[]/ HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"bracket inside a host", "GET http://a]b/ HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"malformed escape in absolute form", "GET http://h/%zz HTTP/1.1\r\nHost: h\r\n\r\n", bad,
       true},
      {"malformed escape right after a good one", "GET http://h/%41%zz HTTP/1.1\r\nHost: h\r\n\r\n",
       bad, true},
      {"scheme not starting with a letter", "GET 1http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", bad,
       true},
      {"scheme with an underscore", "GET h_p://h/ HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"absolute form without a Host field", "GET http://h/ HTTP/1.1\r\n\r\n",
       REFUSED("400 Bad Request: missing required Host header"), true},
      {"DEL in target", "GET /a\x7f HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"minor version not a digit", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", bad, true},
      {"major version not a digit", "GET / HTTP/x.1\r\nHost: h\r\n\r\n", bad, true},
      {"version without its dot", "GET / HTTP/1,1\r\nHost: h\r\n\r\n", bad, true},
      {"head of 1,052,673 bytes", Padded("GET / HTTP/1.1\r\nHost: h\r\nX: ", 1'052'673, "\r\n\r\n"),
       REFUSED("431 Request Header Fields Too Large"), true},
      // 1,052,672 bytes without the end of the head: refused without waiting for more.
      {"unfinished head of 1,052,672 bytes",
       Padded("GET / HTTP/1.1\r\nHost: h\r\nX: ", 1'052'672, ""),
       REFUSED("431 Request Header Fields Too Large"), true},
      // Empty lines before the request line count towards the limit.
      {"empty line and a head of 1,052,671 bytes",
       "\r\n" + Padded("GET / HTTP/1.1\r\nHost: h\r\nX: ", 1'052'671, "\r\n\r\n"),
       REFUSED("431 Request Header Fields Too Large"), true},
      {"1,052,672 bytes of empty lines", std::string(1'052'672, '\n'),
       REFUSED("431 Request Header Fields Too Large"), true},
      // A Host field names a host and an all-digit port, as an absolute-form authority does.
      {"Host port not digits", "GET / HTTP/1.1\r\nHost: h:abc\r\n\r\n", malformedHost, true},
      {"bracketed Host, port not digits", "GET / HTTP/1.1\r\nHost: [::1]:x\r\n\r\n", malformedHost,
       true},
      {"Host bracket left open", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", malformedHost, true},
      {"bracket inside a Host", "GET / HTTP/1.1\r\nHost: a]b\r\n\r\n", malformedHost, true},
      {"Host port without a host", "GET / HTTP/1.1\r\nHost: :80\r\n\r\n", malformedHost, true},
      {"absolute form does not spare a malformed Host field",
       "GET http://a/ HTTP/1.1\r\nHost: h:abc\r\n\r\n", malformedHost, true},
      {"control byte in the Host field", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", malformedHost,
       true},
      // An empty Transfer-Encoding field beside chunked, in either order.
      {"chunked, then an empty coding field",
       header + "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n\r\n0\r\n\r\n", bad, true},
      {"an empty coding field, then chunked",
       header + "Transfer-Encoding: \r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad, true},
      {"a coding field of commas, then chunked",
       header + "Transfer-Encoding: ,\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad, true},
      {"chunked in two fields",
       header + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad,
       true},
      {"one length written two ways",
       header + "Content-Length: 5\r\nContent-Length: 05\r\n\r\nhello", bad, true},
      // Two faults: the request line decides first, then lines that are no field line, then the
      // framing, then Host, then the first bad field name or value.
      {"bad method and a bad field name", "G(T / HTTP/1.1\r\nHost: h\r\nX-A : b\r\n\r\n", bad,
       true},
      {"bad target and version 2", "GET test1 HTTP/2.0\r\nHost: h\r\n\r\n", bad, true},
      {"version 2 without Host", "GET / HTTP/2.0\r\n\r\n", badVersion, true},
      {"version 2 and a bad field value", "GET / HTTP/2.0\r\nHost: h\r\nX-A: \x01\r\n\r\n",
       badVersion, true},
      {"bad field name, then a line without colon", header + "X-A : b\r\nNoColon\r\n\r\n", bad,
       true},
      {"bad field value, then a folded line", header + "X-A: \x01\r\n b\r\n\r\n", bad, true},
      {"bad field name, then a bad value", header + "X-A : b\r\nX-B: \x01\r\n\r\n", badName, true},
      {"bad field value, then a bad name", header + "X-B: \x01\r\nX-A : b\r\n\r\n", badValue, true},
      {"bad field name and no Host", "GET / HTTP/1.1\r\nX-A : b\r\n\r\n", missingHost, true},
      {"bad field value, then a malformed Host", "GET / HTTP/1.1\r\nX-B: \x01\r\nHost: a b\r\n\r\n",
       malformedHost, true},
      {"malformed Host and a bad length",
       "GET / HTTP/1.1\r\nHost: a b\r\nContent-Length: x\r\n\r\n", bad, true},
      {"two Host fields, the first malformed", "GET / HTTP/1.1\r\nHost: a b\r\nHost: c\r\n\r\n",
       bad, true},
      {"bad length and no Host", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", bad, true},
      {"unknown coding and no Host", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       unknownCoding, true},
      {"unknown coding on 1.0", "GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", bad, true},
      {"unknown coding and a bad length",
       header + "Transfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n", unknownCoding, true},
      {"chunked and a bad length",
       header + "Transfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", bad, true},
      // Blanks where the grammar has none.
      {"tab between method and target", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"space before the method", " GET / HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"space after the version", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", bad, true},
      {"blank inside a length", header + "Content-Length: 1 2\r\n\r\n", bad, true},
      // Each kind of bad field line.
      {"folded first field", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", bad, true},
      {"line folded with a tab", header + "X: a\r\n\tY: b\r\n\r\n", bad, true},
      {"name with a non-token byte", header + "X@A: b\r\n\r\n", badName, true},
      {"tab before the colon", header + "X-A\t: b\r\n\r\n", badName, true},
      {"obs-text in a name", header + "X\xe9: b\r\n\r\n", badName, true},
      {"NUL in a value", header + std::string("X-A: a\0b\r\n\r\n", 12), badValue, true},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(helper::http::kMaxHeadBytes, 'a') +
           "\r\n\r\n",
       REFUSED("431 Request Header Fields Too Large"), true},
  };
}

// Runs each row once in one piece and then cut into small ones, against the same expected bytes.
// In one piece the session itself must ignore what follows a closing request; in small pieces
// Drive stops offering it. Both ways must end alike.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the row in each failure message. The checks are EXPECT and not ASSERT, so one failing
    // row does not hide the ones after it.
    SCOPED_TRACE(c.name);
    const Outcome whole = Drive(c.request);
    EXPECT_EQ(whole.out, c.reply);
    EXPECT_EQ(whole.closing, c.closing);
    // Bytes may arrive in any pieces; the replies must not depend on where they are cut.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
      // A request this large would take a Feed call for each byte, over a million for a head at
      // the limit. Pieces of 7 still run for it, at about 150,000 calls, so large requests are
      // tested in pieces too.
      if (c.request.size() > 100'000 && piece == 1) continue;
      const Outcome split = Drive(c.request, piece);
      EXPECT_EQ(split.out, c.reply) << "in pieces of " << piece;
      EXPECT_EQ(split.closing, c.closing);
    }
  }
}

TEST(HttpSessionTest, Routing) { Check(RoutingCases()); }

TEST(HttpSessionTest, Refusals) { Check(RefusalCases()); }

// Uses the constant kMaxHeadBytes, where the tables write the limit as 1,052,672. If the constant
// changes, this test follows it and the rows in the tables fail, which shows that the documented
// limit has moved.
TEST(HttpSessionTest, HeadLimitCountsEveryByteOfTheHead) {
  // The head with its blank line takes exactly the limit: accepted; one byte more: refused.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    // The 4 is the "\r\n\r\n" added below. With `start` of 28 bytes the head is 28 + fill + 4,
    // which equals the limit for an `extra` of 0 and passes it by one for 1.
    const std::size_t fill = helper::http::kMaxHeadBytes - start.size() - 4 + extra;
    const Outcome outcome = Drive(start + std::string(fill, 'a') + "\r\n\r\n");
    // The first 12 bytes reach just to the end of the status code, which is enough to tell the two
    // outcomes apart.
    EXPECT_EQ(outcome.out.substr(0, 12), extra == 0 ? "HTTP/1.1 200" : "HTTP/1.1 431");
  }
  // A head that never ends is refused once the limit is reached.
  const Outcome endless = Drive("GET / HTTP/1.1\r\nX: " + std::string(2'000'000, 'a'), 65536);
  // In pieces of 65,536 bytes the 16th brings 1,048,576, still below the limit, and the 17th
  // passes it, so the refusal comes well before the input ends. The head also lacks a Host field,
  // but fields are judged only in a complete head, so the answer is 431 and not the 400 for a
  // missing Host.
  EXPECT_EQ(endless.out, REFUSED("431 Request Header Fields Too Large"));
}

// Mixes the ways a body can end on one connection: by length, by chunks, and with no body at all.
// Each reply names its request's host or path, so a swapped or lost reply is visible.
TEST(HttpSessionTest, PipelinedRequestsAreAnsweredInOrderAfterTheirBodies) {
  // The bodies "GET /" and "GET" look like the start of a request, so a session that lost count of
  // a body would take them for one. The chunked body also has an extension (";x=y") and a trailer
  // field, which must be skipped. HEAD on 1.0 without keep-alive ends the connection, so the last
  // request, for the host "never", must get no answer.
  const std::string input =
      "POST /test1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nGET /"
      "PUT /test2 HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;x=y\r\nGET\r\n0\r\nTrailer: 1\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: c\r\n\r\n"
      "HEAD / HTTP/1.0\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: never\r\n\r\n";
  // Four replies for five requests. The last is for HEAD without Host: it states the length 5 of
  // "/ OK\n" but sends no body.
  const std::string expected =
      "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT
      "\r\na/test1 OK\n"
      "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 11\r\n" TEXT "\r\nb/test2 OK\n" NOT_FOUND
      "HTTP/1.0 200 OK\r\n" DATE "Content-Length: 5\r\n" TEXT "\r\n";
  // One piece tests that a single Feed goes on from request to request; the small ones cut through
  // heads, chunk sizes and trailers.
  for (const std::size_t piece : {std::string_view::npos, std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE(piece);
    const Outcome outcome = Drive(input, piece);
    EXPECT_EQ(outcome.out, expected);
    EXPECT_TRUE(outcome.closing);
  }
}

// The scratch space is shared by every session of a thread: a long reply body or decoded path
// must not stay behind in it, whether the reply was made or had to wait for room.
TEST(HttpSessionTest, ScratchKeepsNoLongBuffers) {
  // The reply body repeats the host, so it takes 5,005 bytes, more than the 4,096 that may stay
  // reserved.
  const std::string longHost = "GET / HTTP/1.1\r\nHost: " + std::string(5000, 'h') + "\r\n\r\n";
  // The escape makes the decoded path differ from the bytes of the request. "%41" becomes "A", so
  // the decoded path has 5,002 bytes, again above the limit checked below. No route matches it.
  const std::string longPath = "GET /%41" + std::string(5000, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Row {
    std::string_view name;
    // A reference to one of the two strings above, which outlive the rows. The long requests are
    // not copied for each row.
    const std::string& request;
    std::size_t replyRoom;
    // What Feed must return. It is 0 when the reply has no room: the request is then left
    // unconsumed as a whole, so that the caller can offer it again later.
    std::size_t used;
  };
  // A room of 100 bytes can't take the body of 5,005, and 10 bytes can't even take a status line.
  // SIZE_MAX sets no bound. Each long buffer is thus met on both ways out of Feed.
  const std::array<Row, 4> rows = {{
      {"long body, answered", longHost, SIZE_MAX, longHost.size()},
      {"long body, waiting for room", longHost, 100, 0},
      {"long path, answered", longPath, SIZE_MAX, longPath.size()},
      {"long path, waiting for room", longPath, 10, 0},
  }};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session session(TestRouter());
    // New for each row, so the capacity measured below comes from this request alone and not from
    // an earlier one.
    helper::http::SessionScratch scratch;
    std::string out;
    EXPECT_EQ(session.Feed(row.request, out, kDate, scratch, SIZE_MAX, row.replyRoom), row.used);
    // The capacity is checked and not the size: clearing a string leaves its memory reserved, so
    // an empty body could still hold the 5,005 bytes it grew to.
    EXPECT_LE(scratch.reply.body.capacity(), 4096U);
    EXPECT_LE(scratch.path.capacity(), 4096U);
  }
}

// Calls Feed directly, without Drive, to see the count returned at each step. An incomplete head
// is left with the caller, whereas the bytes of a body are taken as they come.
TEST(HttpSessionTest, IncompleteInputIsKeptAndTheSessionIsNotIdle) {
  Session session(TestRouter());
  std::string out;
  EXPECT_TRUE(session.Idle());
  // The head breaks off inside a field name, so nothing is used and the next call must offer it
  // again from "POST".
  EXPECT_EQ(session.Feed("POST / HTTP/1.1\r\nHo", out, kDate), 0U);
  EXPECT_EQ(out, "");
  // All 49 bytes are used: 17 for the request line, 9 for Host, 19 for Content-Length, 2 for the
  // empty line and the 2 body bytes there are. The reply is held back because 2 of the 4 body
  // bytes are still to come.
  EXPECT_EQ(session.Feed("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab", out, kDate),
            49U);
  EXPECT_FALSE(session.Idle());
  EXPECT_EQ(out, "");
  // Only the new bytes are offered, since the earlier ones were used. The session keeps the number
  // of body bytes still due between calls, and these two complete the request.
  EXPECT_EQ(session.Feed("cd", out, kDate), 2U);
  // Idle again once the reply is made: the connection stays open and no request is under way.
  EXPECT_TRUE(session.Idle());
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" DATE "Content-Length: 6\r\n" TEXT "\r\nh/ OK\n");
}

}  // namespace
