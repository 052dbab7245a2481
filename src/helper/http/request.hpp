// The strict HTTP/1.x request-head parser of the test server.
//
//   helper::http::Request request;
//   helper::http::HeadScan scan;
//   auto result = helper::http::ParseRequest(bytes, request, scan);
//   if (result.status == helper::http::ParseStatus::kRefused) send(RefusalReply(result.refusal));
//   if (result.status == helper::http::ParseStatus::kIncomplete) wait for more bytes;
//
// Views in a parsed Request point into the bytes given to ParseRequest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace helper::http {

// The request line and header fields of one request may take this many bytes, counted from the
// first byte after the previous request.
inline constexpr std::size_t kMaxHeadBytes = 1'052'672;

enum class TargetForm { kOrigin, kAbsolute, kAsterisk };
enum class BodyFraming { kNone, kLength, kChunked };

struct Request {
  std::string_view method;
  std::string_view target;  // as received
  int minorVersion = 1;     // HTTP/1.0 gives 0; HTTP/1.1 and later 1.x minors give 1
  TargetForm form = TargetForm::kOrigin;
  std::string_view scheme;     // absolute form only, as received
  std::string_view authority;  // absolute form only: host and port
  std::string_view rawPath;    // still percent-encoded; empty for "*" or "http://host"
  std::string_view query;      // after the first "?", as received
  bool hasQuery = false;
  std::string_view hostField;  // the Host field's value, surrounding blanks removed
  bool hasHostField = false;
  BodyFraming body = BodyFraming::kNone;
  std::uint64_t contentLength = 0;
  bool wantsClose = false;       // a Connection token "close"
  bool wantsKeepAlive = false;   // a Connection token "keep-alive"
  bool expectContinue = false;   // an Expect element "100-continue"
  bool expectOther = false;      // any other Expect element; empty elements do not count
  bool framingConflict = false;  // both Content-Length and chunked: the length is ignored

  // The host a reply names: the target's authority in absolute form, else the Host field.
  std::string_view Host() const { return form == TargetForm::kAbsolute ? authority : hostField; }
};

// Why a request is refused before routing; each has one fixed reply (RefusalReply).
enum class Refusal {
  kBadRequest,
  kMissingHost,
  kMalformedHost,
  kInvalidHeaderName,
  kInvalidHeaderValue,
  kUnsupportedVersion,
  kUnsupportedTransferEncoding,
  kHeadTooLarge,
};

enum class ParseStatus { kIncomplete, kComplete, kRefused };

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  std::size_t headSize = 0;  // kComplete: bytes of the head, blank line included
  Refusal refusal = Refusal::kBadRequest;
};

// Progress of ParseRequest over a growing buffer, so that bytes already searched are not searched
// again. Start each request with a fresh HeadScan; the result never depends on it.
struct HeadScan {
  std::size_t emptyLinesEnd = 0;  // the empty lines before the request line end here, or later
  std::size_t nextLineFeed = 0;
  std::size_t requestLineSearched = 0;  // no line feed ends the request line before this
  bool requestLineChecked = false;
};

// Parses the head at the start of `data`. Empty lines before the request line are skipped (they
// count towards the limit). kIncomplete means more bytes are needed; a request line that is
// complete and faulty is refused without waiting for the rest of the head.
ParseResult ParseRequest(std::string_view data, Request& request, HeadScan& scan);

// Byte classes of the head's grammar, which the trailers of a chunked body follow too: the bytes of
// a token (a method, a field name) and of a field value (visible bytes, blanks and obs-text).
bool IsTokenByte(char c);
bool IsFieldValueByte(char c);

}  // namespace helper::http
