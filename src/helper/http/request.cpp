#include "helper/http/request.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace helper::http {
namespace {

constexpr std::array<bool, 256> MakeTable(std::string_view extra, bool alnum) {
  std::array<bool, 256> table{};
  if (alnum) {
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  }
  for (const char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr std::array<bool, 256> kTokenByte = MakeTable("!#$%&'*+-.^_`|~", true);
constexpr std::array<bool, 256> kHostByte = MakeTable("!$%&'()*+,-.:;=[]_~", true);
constexpr std::array<bool, 256> kSchemeByte = MakeTable("+-.", true);

bool IsTokenByte(char c) { return kTokenByte[static_cast<unsigned char>(c)]; }

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenByte);
}

// Field values may hold visible bytes, blanks and obs-text; no other control bytes.
bool IsFieldValueByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 0x20 || b == '\t') && b != 0x7f;
}

bool IsValidFieldValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), IsFieldValueByte);
}

// Visible ASCII or obs-text: no control bytes and no space.
bool IsTargetByte(unsigned char b) { return b > 0x20 && b != 0x7f; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasValidEscapes(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    if (i + 2 >= raw.size()) return false;
    if (HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != lowerB[i]) return false;
  }
  return true;
}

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

// host [":" port] or "[" IPv6 "]" [":" port], with an all-digit port when one is given.
bool IsValidAuthority(std::string_view authority) {
  if (authority.empty() || authority.find('%') != std::string_view::npos) return false;
  if (!IsValidHost(authority)) return false;
  std::string_view portPart;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portPart = rest.substr(1);
    }
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) return false;
    const std::size_t colon = authority.rfind(':');
    if (colon == 0) return false;
    if (colon != std::string_view::npos) portPart = authority.substr(colon + 1);
  }
  for (const char c : portPart) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ParseTarget(std::string_view target, std::string_view method, Request& request) {
  for (const char c : target) {
    if (!IsTargetByte(static_cast<unsigned char>(c))) return false;
  }
  if (target == "*") {
    request.form = TargetForm::kAsterisk;
    return method == "OPTIONS";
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
    return HasValidEscapes(rest);
  }
  // Absolute form: scheme "://" authority path-abempty.
  const std::size_t schemeEnd = rest.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return false;
  const std::string_view scheme = rest.substr(0, schemeEnd);
  if (!((scheme.front() >= 'a' && scheme.front() <= 'z') ||
        (scheme.front() >= 'A' && scheme.front() <= 'Z'))) {
    return false;
  }
  for (const char c : scheme) {
    if (!kSchemeByte[static_cast<unsigned char>(c)]) return false;
  }
  rest.remove_prefix(schemeEnd + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (!IsValidAuthority(authority)) return false;
  request.form = TargetForm::kAbsolute;
  request.scheme = scheme;
  request.authority = authority;
  request.rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  return HasValidEscapes(request.rawPath);
}

std::optional<Refusal> ParseRequestLine(std::string_view line, Request& request) {
  request = Request{};
  const std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return Refusal::kBadRequest;
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return Refusal::kBadRequest;
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  if (!IsToken(method) || target.empty()) return Refusal::kBadRequest;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return Refusal::kBadRequest;
  }
  request.method = method;
  request.target = target;
  if (!ParseTarget(target, method, request)) return Refusal::kBadRequest;
  if (version[5] != '1') return Refusal::kUnsupportedVersion;
  request.minorVersion = version[7] == '0' ? 0 : 1;
  return std::nullopt;
}

struct FieldState {
  int hostCount = 0;
  std::string_view contentLength;
  int contentLengthCount = 0;
  bool contentLengthsDiffer = false;
  bool hasTransferEncoding = false;
  int chunkedCount = 0;
  bool unknownCoding = false;
  std::optional<Refusal> fieldError;  // the first invalid name or value
};

std::optional<Refusal> ParseField(std::string_view line, Request& request, FieldState& state) {
  if (line.front() == ' ' || line.front() == '\t') return Refusal::kBadRequest;  // folded line
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Refusal::kBadRequest;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (!IsToken(name)) {
    if (!state.fieldError) state.fieldError = Refusal::kInvalidHeaderName;
    return std::nullopt;
  }
  if (!IsValidFieldValue(value) && !state.fieldError) {
    state.fieldError = Refusal::kInvalidHeaderValue;
  }
  switch (LowerAscii(name.front())) {
    case 'h':
      if (EqualsIgnoreCase(name, "host") && state.hostCount++ == 0) {
        request.hostField = value;
        request.hasHostField = true;
      }
      break;
    case 'c':
      if (EqualsIgnoreCase(name, "content-length")) {
        if (state.contentLengthCount++ == 0) {
          state.contentLength = value;
        } else if (value != state.contentLength) {
          state.contentLengthsDiffer = true;
        }
      } else if (EqualsIgnoreCase(name, "connection")) {
        ForEachListElement(value, [&](std::string_view token) {
          if (EqualsIgnoreCase(token, "close")) request.wantsClose = true;
          if (EqualsIgnoreCase(token, "keep-alive")) request.wantsKeepAlive = true;
        });
      }
      break;
    case 't':
      if (EqualsIgnoreCase(name, "transfer-encoding")) {
        state.hasTransferEncoding = true;
        ForEachListElement(value, [&](std::string_view coding) {
          if (EqualsIgnoreCase(coding, "chunked")) {
            ++state.chunkedCount;
          } else {
            state.unknownCoding = true;
          }
        });
      }
      break;
    case 'e':
      if (EqualsIgnoreCase(name, "expect")) {
        ForEachListElement(value, [&](std::string_view expectation) {
          if (EqualsIgnoreCase(expectation, "100-continue")) {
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
  return std::nullopt;
}

// A length must fit a signed 64-bit size, the widest byte count that sizes and file offsets hold.
constexpr std::uint64_t kMaxContentLength = std::numeric_limits<std::int64_t>::max();

// Digits only, any number of them, while the value stays within kMaxContentLength.
std::optional<std::uint64_t> ParseContentLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMaxContentLength - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Refusal> CheckFraming(Request& request, const FieldState& state) {
  if (state.hostCount > 1) return Refusal::kBadRequest;
  if (state.hasTransferEncoding) {
    // A 1.0 message that names a transfer coding cannot be framed reliably.
    if (request.minorVersion == 0) return Refusal::kBadRequest;
    if (state.unknownCoding || state.chunkedCount == 0) {
      return Refusal::kUnsupportedTransferEncoding;
    }
    if (state.chunkedCount > 1) return Refusal::kBadRequest;
    request.body = BodyFraming::kChunked;
  }
  if (state.contentLengthCount > 0) {
    if (state.contentLengthsDiffer) return Refusal::kBadRequest;
    const std::optional<std::uint64_t> length = ParseContentLength(state.contentLength);
    if (!length) return Refusal::kBadRequest;
    if (request.body == BodyFraming::kChunked) {
      request.framingConflict = true;
    } else if (*length > 0) {
      request.body = BodyFraming::kLength;
      request.contentLength = *length;
    }
  }
  if (request.minorVersion >= 1 && state.hostCount == 0) return Refusal::kMissingHost;
  if (state.hostCount == 1 && !IsValidHost(request.hostField)) return Refusal::kMalformedHost;
  return state.fieldError;
}

std::string_view LineAt(std::string_view data, std::size_t begin, std::size_t lineFeed) {
  std::string_view line = data.substr(begin, lineFeed - begin);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

ParseResult Refused(Refusal refusal) { return {ParseStatus::kRefused, 0, refusal}; }

}  // namespace

bool IsValidHost(std::string_view host) {
  for (const char c : host) {
    if (!kHostByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool PercentDecode(std::string_view raw, std::string& decoded) {
  decoded.clear();
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int high = HexValue(raw[i + 1]);
    const int low = HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

ParseResult ParseRequest(std::string_view data, Request& request, HeadScan& scan) {
  // Skip empty lines before the request line.
  std::size_t start = 0;
  while (start < data.size()) {
    if (data[start] == '\n') {
      ++start;
    } else if (data[start] == '\r' && start + 1 < data.size() && data[start + 1] == '\n') {
      start += 2;
    } else {
      break;
    }
  }
  const std::string_view window = data.substr(0, std::min(data.size(), kMaxHeadBytes));
  if (start >= window.size()) {
    if (data.size() >= kMaxHeadBytes) return Refused(Refusal::kHeadTooLarge);
    return {};
  }

  if (!scan.requestLineChecked) {
    const void* found = std::memchr(window.data() + start, '\n', window.size() - start);
    if (found != nullptr) {
      const auto lineFeed =
          static_cast<std::size_t>(static_cast<const char*>(found) - window.data());
      if (const auto refusal = ParseRequestLine(LineAt(window, start, lineFeed), request)) {
        return Refused(*refusal);
      }
      scan.requestLineChecked = true;
    }
  }

  // The head ends at a line feed followed by an empty line.
  std::size_t end = 0;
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
    if (window[lineFeed + 1] == '\n') {
      end = lineFeed + 2;
      break;
    }
    if (window[lineFeed + 1] == '\r') {
      if (lineFeed + 2 >= window.size()) {
        at = lineFeed;
        break;
      }
      if (window[lineFeed + 2] == '\n') {
        end = lineFeed + 3;
        break;
      }
    }
    at = lineFeed + 1;
  }
  if (end == 0) {
    scan.nextLineFeed = at;
    if (data.size() >= kMaxHeadBytes) return Refused(Refusal::kHeadTooLarge);
    return {};
  }

  std::size_t lineStart = start;
  std::size_t lineFeed = data.find('\n', lineStart);
  if (const auto refusal = ParseRequestLine(LineAt(data, lineStart, lineFeed), request)) {
    return Refused(*refusal);
  }
  FieldState state;
  for (;;) {
    lineStart = lineFeed + 1;
    lineFeed = data.find('\n', lineStart);
    const std::string_view line = LineAt(data, lineStart, lineFeed);
    if (line.empty()) break;
    if (const auto refusal = ParseField(line, request, state)) return Refused(*refusal);
  }
  if (const auto refusal = CheckFraming(request, state)) return Refused(*refusal);
  return {ParseStatus::kComplete, end, Refusal::kBadRequest};
}

std::string_view RefusalReply(Refusal refusal) {
#define ROUTERLAB_REFUSAL(status) \
  "HTTP/1.1 " status              \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" status
  switch (refusal) {
    case Refusal::kBadRequest:
      return ROUTERLAB_REFUSAL("400 Bad Request");
    case Refusal::kMissingHost:
      return ROUTERLAB_REFUSAL("400 Bad Request: missing required Host header");
    case Refusal::kMalformedHost:
      return ROUTERLAB_REFUSAL("400 Bad Request: malformed Host header");
    case Refusal::kInvalidHeaderName:
      return ROUTERLAB_REFUSAL("400 Bad Request: invalid header name");
    case Refusal::kInvalidHeaderValue:
      return ROUTERLAB_REFUSAL("400 Bad Request: invalid header value");
    case Refusal::kUnsupportedVersion:
      return ROUTERLAB_REFUSAL("505 HTTP Version Not Supported: unsupported protocol version");
    case Refusal::kUnsupportedTransferEncoding:
      return "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\nUnsupported transfer encoding";
    case Refusal::kHeadTooLarge:
      return ROUTERLAB_REFUSAL("431 Request Header Fields Too Large");
  }
#undef ROUTERLAB_REFUSAL
  return {};
}

ChunkedSkipper::Status ChunkedSkipper::Feed(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  while (consumed < data.size()) {
    if (state_ == State::kDone) return Status::kDone;
    if (budget_ == 0) return Status::kTooLarge;
    if (state_ == State::kData) {
      const std::uint64_t take =
          std::min<std::uint64_t>({remaining_, data.size() - consumed, budget_});
      consumed += static_cast<std::size_t>(take);
      remaining_ -= take;
      budget_ -= take;
      if (remaining_ == 0) state_ = State::kDataCr;
      continue;
    }
    const char c = data[consumed++];
    --budget_;
    switch (state_) {
      case State::kSizeStart:
      case State::kSize: {
        const int digit = HexValue(c);
        if (digit >= 0) {
          if (++sizeDigits_ > 16) return Status::kMalformed;
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
          state_ = State::kSize;
          break;
        }
        if (state_ == State::kSizeStart) return Status::kMalformed;
        state_ = State::kSizeTail;
        [[fallthrough]];
      }
      case State::kSizeTail:
        // Blanks may follow the size, then an extension that is ignored up to the line end.
        if (c == ';') {
          state_ = State::kSizeExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c != ' ' && c != '\t') {
          return Status::kMalformed;
        }
        break;
      case State::kSizeExtension:
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (!IsFieldValueByte(c)) {
          return Status::kMalformed;
        }
        break;
      case State::kSizeLf:
        if (c != '\n') return Status::kMalformed;
        EndSizeLine();
        break;
      case State::kDataCr:
        if (c != '\r') return Status::kMalformed;
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (c != '\n') return Status::kMalformed;
        state_ = State::kSizeStart;
        break;
      case State::kTrailerStart:
        // A trailer line is a field line: a name of one or more token bytes, a colon, a value.
        if (c == '\r') {
          state_ = State::kTrailerEndLf;
        } else if (IsTokenByte(c)) {
          state_ = State::kTrailerName;
        } else {
          return Status::kMalformed;
        }
        break;
      case State::kTrailerName:
        if (c == ':') {
          state_ = State::kTrailerValue;
        } else if (!IsTokenByte(c)) {
          return Status::kMalformed;
        }
        break;
      case State::kTrailerValue:
        if (c == '\r') {
          state_ = State::kTrailerLf;
        } else if (!IsFieldValueByte(c)) {
          return Status::kMalformed;
        }
        break;
      case State::kTrailerLf:
        if (c != '\n') return Status::kMalformed;
        state_ = State::kTrailerStart;
        break;
      case State::kTrailerEndLf:
        if (c != '\n') return Status::kMalformed;
        state_ = State::kDone;
        break;
      case State::kData:
      case State::kDone:
        break;
    }
  }
  if (state_ == State::kDone) return Status::kDone;
  return budget_ == 0 ? Status::kTooLarge : Status::kMore;
}

}  // namespace helper::http
