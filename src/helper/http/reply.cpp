#include "helper/http/reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "helper/http/sniff.hpp"

namespace helper::http {
std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace {

// Collects the pieces of a reply head in a buffer on the stack and hands them to `out` in a few
// large appends instead of one small append per piece: most heads fit the buffer whole.
class HeadWriter {
 public:
  explicit HeadWriter(std::string& out) : out_(out) {}
  HeadWriter(const HeadWriter&) = delete;
  HeadWriter& operator=(const HeadWriter&) = delete;
  ~HeadWriter() { Flush(); }

  HeadWriter& Put(std::string_view piece) {
    if (piece.size() <= buffer_.size() - used_) {
      std::memcpy(buffer_.data() + used_, piece.data(), piece.size());
      used_ += piece.size();
    } else {
      Spill(piece);
    }
    return *this;
  }

  HeadWriter& PutNumber(std::uint64_t value, int base = 10) {
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
    return Put({digits.data(), static_cast<std::size_t>(result.ptr - digits.data())});
  }

  // "301 Moved Permanently": the code and its reason phrase.
  HeadWriter& PutStatus(int status) {
    return PutNumber(static_cast<std::uint64_t>(status)).Put(" ").Put(StatusText(status));
  }

  HeadWriter& PutStatusLine(int minorVersion, int status) {
    return Put(minorVersion == 0 ? "HTTP/1.0 " : "HTTP/1.1 ").PutStatus(status).Put("\r\n");
  }

  void Flush() {
    out_.append(buffer_.data(), used_);
    used_ = 0;
  }

 private:
  // A piece that does not fit what is left of the buffer: what the buffer holds goes first.
  void Spill(std::string_view piece) {
    Flush();
    if (piece.size() > buffer_.size()) {
      out_.append(piece);
    } else {
      std::memcpy(buffer_.data(), piece.data(), piece.size());
      used_ = piece.size();
    }
  }

  std::string& out_;
  std::array<char, 256> buffer_;  // the first used_ bytes are set
  std::size_t used_ = 0;
};

}  // namespace

std::string FormatHttpDate(std::time_t when) {
  static constexpr std::array kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  std::array<char, 64> text{};
  const int length = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                   kDays[static_cast<std::size_t>(utc.tm_wday)], utc.tm_mday,
                                   kMonths[static_cast<std::size_t>(utc.tm_mon)],
                                   utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return {text.data(), static_cast<std::size_t>(length)};
}

namespace {

// Where a refusal's detail goes: after the reason phrase in the status line, which the body
// repeats; or alone in the body, after a plain status line.
enum class DetailIn { kStatusLine, kBody };

// One row per refusal, in the order of the Refusal enumerators. Every refusal is a plain-text
// reply that closes the connection.
struct RefusalRow {
  Refusal refusal;
  int status;
  std::string_view detail;
  DetailIn detailIn = DetailIn::kStatusLine;
};

constexpr std::array kRefusals = {
    RefusalRow{Refusal::kBadRequest, 400, ""},
    RefusalRow{Refusal::kMissingHost, 400, "missing required Host header"},
    RefusalRow{Refusal::kMalformedHost, 400, "malformed Host header"},
    RefusalRow{Refusal::kInvalidHeaderName, 400, "invalid header name"},
    RefusalRow{Refusal::kInvalidHeaderValue, 400, "invalid header value"},
    RefusalRow{Refusal::kUnsupportedVersion, 505, "unsupported protocol version"},
    RefusalRow{Refusal::kUnsupportedTransferEncoding, 501, "Unsupported transfer encoding",
               DetailIn::kBody},
    RefusalRow{Refusal::kHeadTooLarge, 431, ""},
};

constexpr bool RowsFollowTheEnum() {
  for (std::size_t i = 0; i < kRefusals.size(); ++i) {
    if (static_cast<std::size_t>(kRefusals[i].refusal) != i) return false;
  }
  return true;
}
static_assert(RowsFollowTheEnum(), "row i of kRefusals answers the refusal of value i");

std::string BuildRefusal(const RefusalRow& row) {
  std::string status;
  const bool inStatusLine = row.detailIn == DetailIn::kStatusLine;
  {
    HeadWriter head(status);
    head.PutStatus(row.status);
    if (inStatusLine && !row.detail.empty()) head.Put(": ").Put(row.detail);
  }
  std::string out = "HTTP/1.1 " + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  return out.append(inStatusLine ? std::string_view(status) : row.detail);
}

}  // namespace

std::string_view RefusalReply(Refusal refusal) {
  static const std::array<std::string, kRefusals.size()> kReplies = [] {
    std::array<std::string, kRefusals.size()> replies;
    for (std::size_t i = 0; i < kRefusals.size(); ++i) replies[i] = BuildRefusal(kRefusals[i]);
    return replies;
  }();
  const auto index = static_cast<std::size_t>(refusal);
  // A reason without a row of its own is a plain 400.
  return index < kReplies.size() ? kReplies[index] : kReplies[0];
}

bool AnswerUnrouted(const Request& request, Reply& reply, FramingOptions& options) {
  if (request.expectOther) {
    reply.status = 417;
    options.close = true;
    return true;
  }
  if (request.form == TargetForm::kAsterisk) {
    reply.fields.emplace_back("Content-Length", "0");
    return true;
  }
  return false;
}

void RedirectReply(std::string location, Reply& reply) {
  reply.status = 301;
  reply.fields.emplace_back("Location", std::move(location));
}

void NotFoundReply(Reply& reply) {
  reply.status = 404;
  reply.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.fields.emplace_back("X-Content-Type-Options", "nosniff");
  reply.body = "404 page not found\n";
}

namespace {

// The status line and the Date field, the start of every reply without fields of its own: kept
// per thread and built again when the version, the status or the second changes.
std::string_view StatusAndDate(int minorVersion, int status, std::string_view date) {
  struct Start {
    int minorVersion = -1;
    int status = 0;
    std::string date;
    std::string text;
  };
  thread_local Start start;
  if (start.minorVersion != minorVersion || start.status != status || start.date != date) {
    start.minorVersion = minorVersion;
    start.status = status;
    start.date.assign(date);
    start.text.clear();
    HeadWriter(start.text).PutStatusLine(minorVersion, status).Put("Date: ").Put(date).Put("\r\n");
  }
  return start.text;
}

using Field = std::pair<std::string, std::string>;

void PutField(const Field& field, bool& hasType, bool& hasLength, HeadWriter& head) {
  hasType = hasType || field.first == "Content-Type";
  hasLength = hasLength || field.first == "Content-Length";
  head.Put(field.first).Put(": ").Put(field.second).Put("\r\n");
}

// The handler's fields in the order of their names (a stable order for equal names).
void PutFields(const std::vector<Field>& fields, bool& hasType, bool& hasLength, HeadWriter& head) {
  if (fields.size() == 1) {
    PutField(fields.front(), hasType, hasLength, head);
    return;
  }
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& field : fields) sorted.push_back(&field);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* field : sorted) PutField(*field, hasType, hasLength, head);
}

}  // namespace

bool FrameReply(const Reply& reply, const FramingOptions& options, std::string& out) {
  bool close = options.close;
  bool hasType = false;
  bool hasLength = false;
  const std::size_t size = reply.body.size();
  const bool bodyAllowed = reply.status >= 200 && reply.status != 204 && reply.status != 304;
  bool chunked = false;
  {
    HeadWriter head(out);
    if (reply.fields.empty()) {
      head.Put(StatusAndDate(options.minorVersion, reply.status, options.date));
    } else {
      head.PutStatusLine(options.minorVersion, reply.status);
      PutFields(reply.fields, hasType, hasLength, head);
      head.Put("Date: ").Put(options.date).Put("\r\n");
    }

    if (size <= kMaxBufferedBody) {
      // An empty HEAD reply says nothing of the length a GET would have.
      if (!hasLength && bodyAllowed && (!options.head || size > 0)) {
        head.Put("Content-Length: ").PutNumber(size).Put("\r\n");
        hasLength = true;
      }
    } else if (!options.head && bodyAllowed) {
      if (options.minorVersion >= 1) {
        chunked = true;
      } else {
        close = true;
      }
    }
    if (!hasType && bodyAllowed && size > 0) {
      head.Put("Content-Type: ").Put(SniffContentType(reply.body)).Put("\r\n");
    }
    if (options.minorVersion == 0) {
      if (options.keepAlive10 && !close && (options.head || hasLength || !bodyAllowed)) {
        head.Put("Connection: keep-alive\r\n");
      } else {
        close = true;
      }
    } else if (close) {
      head.Put("Connection: close\r\n");
    }
    if (chunked) head.Put("Transfer-Encoding: chunked\r\n");
    head.Put("\r\n");
    if (chunked) head.PutNumber(size, 16).Put("\r\n");
  }

  if (options.head || !bodyAllowed) return close;
  if (chunked) {
    out.append(reply.body).append("\r\n0\r\n\r\n");
  } else {
    out.append(reply.body);
  }
  return close;
}

}  // namespace helper::http
