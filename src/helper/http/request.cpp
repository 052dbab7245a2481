#include "helper/http/request.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/ascii.hpp"
#include "base/result.hpp"
#include "helper/http/url.hpp"

namespace helper::http {

using base::Failure;
using base::Result;

namespace {

// The bytes of a host that is not an IPv6 literal: those of any host but the brackets.
constexpr base::ByteSet kHostByteOutsideBrackets = base::AlnumAnd("!$%&'()*+,-.:;=_~");

constexpr base::ByteSet kTokenByte = base::AlnumAnd("!#$%&'*+-.^_`|~");
constexpr base::ByteSet kSchemeByte = base::AlnumAnd("+-.");

// A step of the parse: done, or the refusal of the request.
using Step = Result<void, Refusal>;

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenByte);
}

bool IsValidFieldValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), IsFieldValueByte);
}

// Visible ASCII or obs-text: no control bytes and no space.
bool IsTargetByte(unsigned char b) { return b > 0x20 && b != 0x7f; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `visit` with each non-empty element of a comma-separated list, blanks removed.
template <typename Visit>
void ForEachListElement(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view element = TrimBlanks(list.substr(0, comma));
    if (!element.empty()) visit(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// host [":" port] or "[" IPv6 "]" [":" port]: brackets only around a whole host that is not
// empty, and an all-digit port when one is given. The bytes themselves are checked apart.
bool HasHostPortShape(std::string_view authority) {
  if (authority.empty()) return false;
  std::size_t portStart = authority.size();  // no port
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portStart = close + 2;
    }
  } else {
    // Every request's Host field comes here: two fast searches rather than a set of two.
    if (authority.find('[') != std::string_view::npos ||
        authority.find(']') != std::string_view::npos) {
      return false;
    }
    const std::size_t colon = authority.rfind(':');
    if (colon == 0) return false;
    if (colon != std::string_view::npos) portStart = colon + 1;
  }
  for (std::size_t i = portStart; i < authority.size(); ++i) {
    if (!base::IsDigit(authority[i])) return false;
  }
  return true;
}

// The authority of an absolute-form target: host bytes, no escapes, the shape above.
bool IsValidAuthority(std::string_view authority) {
  return authority.find('%') == std::string_view::npos && IsValidHost(authority) &&
         HasHostPortShape(authority);
}

// A Host field may be empty (a target without an authority); otherwise it names a host and
// port as an authority does, so that "h:abc" is refused as "http://h:abc/" is.
bool IsValidHostField(std::string_view value) {
  if (value.empty()) return true;
  if (value.front() == '[') return IsValidHost(value) && HasHostPortShape(value);
  // The usual Host, a name or an IPv4 address and a port: host bytes other than brackets, and
  // digits after the last colon.
  for (const char c : value) {
    if (!kHostByteOutsideBrackets[static_cast<unsigned char>(c)]) return false;
  }
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return true;
  if (colon == 0) return false;
  for (std::size_t i = colon + 1; i < value.size(); ++i) {
    if (!base::IsDigit(value[i])) return false;
  }
  return true;
}

Step ParseTarget(std::string_view target, std::string_view method, Request& request) {
  const Failure bad(Refusal::kBadRequest);
  for (const char c : target) {
    if (!IsTargetByte(static_cast<unsigned char>(c))) return bad;
  }
  if (target == "*") {
    request.form = TargetForm::kAsterisk;
    if (method != "OPTIONS") return bad;
    return {};
  }
  std::string_view rest = target;
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    request.query = rest.substr(question + 1);
    request.hasQuery = true;
    rest = rest.substr(0, question);
  }
  if (!rest.empty() && rest.front() == '/') {
    request.form = TargetForm::kOrigin;
    request.rawPath = rest;
    if (!HasValidEscapes(rest)) return bad;
    return {};
  }
  // Absolute form: scheme "://" authority path-abempty.
  const std::size_t schemeEnd = rest.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return bad;
  const std::string_view scheme = rest.substr(0, schemeEnd);
  if (!base::IsAlpha(scheme.front())) return bad;
  for (const char c : scheme) {
    if (!kSchemeByte[static_cast<unsigned char>(c)]) return bad;
  }
  rest.remove_prefix(schemeEnd + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (!IsValidAuthority(authority)) return bad;
  request.form = TargetForm::kAbsolute;
  request.scheme = scheme;
  request.authority = authority;
  request.rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!HasValidEscapes(request.rawPath)) return bad;
  return {};
}

Step ParseRequestLine(std::string_view line, Request& request) {
  const Failure bad(Refusal::kBadRequest);
  request = Request{};
  const std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return bad;
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return bad;
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  if (!IsToken(method) || target.empty()) return bad;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      !base::IsDigit(version[5]) || !base::IsDigit(version[7])) {
    return bad;
  }
  request.method = method;
  request.target = target;
  if (const Step step = ParseTarget(target, method, request); !step) return step;
  if (version[5] != '1') return Failure(Refusal::kUnsupportedVersion);
  request.minorVersion = version[7] == '0' ? 0 : 1;
  return {};
}

struct FieldState {
  int hostCount = 0;
  bool hostValid = false;  // the first Host field's value is a host
  std::string_view contentLength;
  int contentLengthCount = 0;
  bool contentLengthsDiffer = false;
  bool hasTransferEncoding = false;
  bool emptyTransferEncoding = false;  // a Transfer-Encoding field that names no coding
  int chunkedCount = 0;
  bool unknownCoding = false;
  Step fieldError;  // the first invalid name or value
};

void NoteFieldError(FieldState& state, Refusal refusal) {
  if (state.fieldError) state.fieldError = Failure(refusal);  // the first one is kept
}

Step ParseField(std::string_view line, Request& request, FieldState& state) {
  const Failure bad(Refusal::kBadRequest);
  if (line.front() == ' ' || line.front() == '\t') return bad;  // folded line
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return bad;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (!IsToken(name)) {
    NoteFieldError(state, Refusal::kInvalidHeaderName);
    return {};
  }
  switch (base::Lower(name.front())) {
    case 'h':
      if (base::EqualsLower(name, "host") && state.hostCount++ == 0) {
        request.hostField = value;
        request.hasHostField = true;
        // Host bytes are all valid in a field value, and a value that is not a host refuses
        // the request before any field error would: one pass checks both.
        state.hostValid = IsValidHostField(value);
        return {};
      }
      break;
    case 'c':
      if (base::EqualsLower(name, "content-length")) {
        if (state.contentLengthCount++ == 0) {
          state.contentLength = value;
        } else if (value != state.contentLength) {
          state.contentLengthsDiffer = true;
        }
      } else if (base::EqualsLower(name, "connection")) {
        ForEachListElement(value, [&](std::string_view token) {
          if (base::EqualsLower(token, "close")) request.wantsClose = true;
          if (base::EqualsLower(token, "keep-alive")) request.wantsKeepAlive = true;
        });
      }
      break;
    case 't':
      if (base::EqualsLower(name, "transfer-encoding")) {
        state.hasTransferEncoding = true;
        bool named = false;
        ForEachListElement(value, [&](std::string_view coding) {
          named = true;
          if (base::EqualsLower(coding, "chunked")) {
            ++state.chunkedCount;
          } else {
            state.unknownCoding = true;
          }
        });
        if (!named) state.emptyTransferEncoding = true;
      }
      break;
    case 'e':
      if (base::EqualsLower(name, "expect")) {
        ForEachListElement(value, [&](std::string_view expectation) {
          if (base::EqualsLower(expectation, "100-continue")) {
            request.expectContinue = true;
          } else {
            request.expectOther = true;
          }
        });
      }
      break;
    default:
      break;
  }
  if (!IsValidFieldValue(value)) NoteFieldError(state, Refusal::kInvalidHeaderValue);
  return {};
}

// A length must fit a signed 64-bit size, the widest byte count that sizes and file offsets hold.
constexpr std::uint64_t kMaxContentLength = std::numeric_limits<std::int64_t>::max();

// Digits only, any number of them, while the value stays within kMaxContentLength.
Result<std::uint64_t, Refusal> ParseContentLength(std::string_view text) {
  const Failure bad(Refusal::kBadRequest);
  if (text.empty()) return bad;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!base::IsDigit(c)) return bad;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMaxContentLength - digit) / 10) return bad;
    value = value * 10 + digit;
  }
  return value;
}

Step CheckFraming(Request& request, const FieldState& state) {
  const Failure bad(Refusal::kBadRequest);
  if (state.hostCount > 1) return bad;
  if (state.hasTransferEncoding) {
    // A 1.0 message that names a transfer coding cannot be framed reliably.
    if (request.minorVersion == 0) return bad;
    if (state.unknownCoding || state.chunkedCount == 0) {
      return Failure(Refusal::kUnsupportedTransferEncoding);
    }
    // An empty field beside "chunked" is ignored here, but a reader that reads one of the two
    // fields alone frames the body otherwise: framing that readers may disagree on is refused.
    if (state.chunkedCount > 1 || state.emptyTransferEncoding) return bad;
    request.body = BodyFraming::kChunked;
  }
  if (state.contentLengthCount > 0) {
    if (state.contentLengthsDiffer) return bad;
    const Result<std::uint64_t, Refusal> length = ParseContentLength(state.contentLength);
    if (!length) return Failure(length.Error());
    if (request.body == BodyFraming::kChunked) {
      request.framingConflict = true;
    } else if (*length > 0) {
      request.body = BodyFraming::kLength;
      request.contentLength = *length;
    }
  }
  if (request.minorVersion >= 1 && state.hostCount == 0) return Failure(Refusal::kMissingHost);
  if (state.hostCount == 1 && !state.hostValid) {
    return Failure(Refusal::kMalformedHost);
  }
  return state.fieldError;
}

std::string_view LineAt(std::string_view data, std::size_t begin, std::size_t lineFeed) {
  std::string_view line = data.substr(begin, lineFeed - begin);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

ParseResult Refused(Refusal refusal) { return {ParseStatus::kRefused, 0, refusal}; }

// The offset of the request line: empty lines before it are skipped, from `start` on.
std::size_t SkipEmptyLines(std::string_view data, std::size_t start) {
  while (start < data.size()) {
    if (data[start] == '\n') {
      ++start;
    } else if (data[start] == '\r' && start + 1 < data.size() && data[start + 1] == '\n') {
      start += 2;
    } else {
      break;
    }
  }
  return start;
}

// The end of the head, just past the line feed of its empty line, or 0 while `window` holds no
// end; `scan` then remembers where to search on.
std::size_t FindHeadEnd(std::string_view window, std::size_t start, HeadScan& scan) {
  std::size_t at = std::max(start, scan.nextLineFeed);
  while (at < window.size()) {
    const void* found = std::memchr(window.data() + at, '\n', window.size() - at);
    if (found == nullptr) {
      at = window.size();
      break;
    }
    const auto lineFeed = static_cast<std::size_t>(static_cast<const char*>(found) - window.data());
    if (lineFeed + 1 >= window.size()) {
      at = lineFeed;
      break;
    }
    if (window[lineFeed + 1] == '\n') return lineFeed + 2;
    if (window[lineFeed + 1] == '\r') {
      if (lineFeed + 2 >= window.size()) {
        at = lineFeed;
        break;
      }
      if (window[lineFeed + 2] == '\n') return lineFeed + 3;
    }
    at = lineFeed + 1;
  }
  scan.nextLineFeed = at;
  return 0;
}

// The request line and the fields of a head that starts at `start`, in one pass: each line is
// parsed as it is found. kIncomplete while `window` holds no end of the head; a faulty request
// line is refused as soon as it is complete, a faulty field once the head is.
ParseResult ParseHead(std::string_view window, std::size_t start, Request& request) {
  std::size_t lineFeed = window.find('\n', start);
  if (lineFeed == std::string_view::npos) return {};
  if (const Step step = ParseRequestLine(LineAt(window, start, lineFeed), request); !step) {
    return Refused(step.Error());
  }
  FieldState state;
  for (;;) {
    const std::size_t lineStart = lineFeed + 1;
    lineFeed = window.find('\n', lineStart);
    if (lineFeed == std::string_view::npos) return {};
    const std::string_view line = LineAt(window, lineStart, lineFeed);
    if (line.empty()) break;
    if (const Step step = ParseField(line, request, state); !step) {
      // A faulty field refuses the request once its head is complete.
      HeadScan rest;
      if (FindHeadEnd(window, lineStart, rest) == 0) return {};
      return Refused(step.Error());
    }
  }
  if (const Step step = CheckFraming(request, state); !step) return Refused(step.Error());
  return {ParseStatus::kComplete, lineFeed + 1, Refusal::kBadRequest};
}

}  // namespace

bool IsTokenByte(char c) { return kTokenByte[static_cast<unsigned char>(c)]; }

bool IsFieldValueByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 0x20 || b == '\t') && b != 0x7f;
}

ParseResult ParseRequest(std::string_view data, Request& request, HeadScan& scan) {
  // Each search goes on where the last one stopped, so that a head arriving in many small pieces
  // costs its length, not its length times the number of pieces.
  const std::size_t start = SkipEmptyLines(data, scan.emptyLinesEnd);
  scan.emptyLinesEnd = start;
  const std::string_view window = data.substr(0, std::min(data.size(), kMaxHeadBytes));
  if (start >= window.size()) {
    if (data.size() >= kMaxHeadBytes) return Refused(Refusal::kHeadTooLarge);
    return {};
  }

  // Most heads arrive whole: the first look at a head parses it as it finds its lines. Later
  // looks only search on for its end, and parse it once that is found.
  if (scan.nextLineFeed == 0) {
    const ParseResult whole = ParseHead(window, start, request);
    if (whole.status != ParseStatus::kIncomplete) return whole;
  }
  if (const std::size_t end = FindHeadEnd(window, start, scan); end != 0) {
    return ParseHead(window.substr(0, end), start, request);
  }

  // A faulty request line is refused as soon as it is complete, without waiting for the head.
  if (!scan.requestLineChecked) {
    const std::size_t from = std::max(start, scan.requestLineSearched);
    const void* found = std::memchr(window.data() + from, '\n', window.size() - from);
    scan.requestLineSearched = window.size();
    if (found != nullptr) {
      const auto lineFeed =
          static_cast<std::size_t>(static_cast<const char*>(found) - window.data());
      if (const Step step = ParseRequestLine(LineAt(window, start, lineFeed), request); !step) {
        return Refused(step.Error());
      }
      scan.requestLineChecked = true;
    }
  }
  if (data.size() >= kMaxHeadBytes) return Refused(Refusal::kHeadTooLarge);
  return {};
}

}  // namespace helper::http
