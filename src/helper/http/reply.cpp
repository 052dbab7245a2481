#include "helper/http/reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "helper/http/sniff.hpp"

namespace helper::http {
namespace {

void AppendNumber(std::uint64_t value, std::string& out, int base = 10) {
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  out.append(digits.data(), result.ptr);
}

}  // namespace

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
  AppendNumber(static_cast<std::uint64_t>(row.status), status);
  status.append(" ").append(StatusText(row.status));
  const bool inStatusLine = row.detailIn == DetailIn::kStatusLine;
  if (inStatusLine && !row.detail.empty()) status.append(": ").append(row.detail);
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

bool FrameReply(const Reply& reply, const FramingOptions& options, std::string& out) {
  bool close = options.close;
  out.append(options.minorVersion == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendNumber(static_cast<std::uint64_t>(reply.status), out);
  out.push_back(' ');
  out.append(StatusText(reply.status));
  out.append("\r\n");

  bool hasType = false;
  bool hasLength = false;
  if (!reply.fields.empty()) {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(reply.fields.size());
    for (const auto& field : reply.fields) sorted.push_back(&field);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* field : sorted) {
      hasType = hasType || field->first == "Content-Type";
      hasLength = hasLength || field->first == "Content-Length";
      out.append(field->first).append(": ").append(field->second).append("\r\n");
    }
  }

  out.append("Date: ").append(options.date).append("\r\n");

  const std::size_t size = reply.body.size();
  const bool bodyAllowed = reply.status >= 200 && reply.status != 204 && reply.status != 304;
  bool chunked = false;
  if (size <= kMaxBufferedBody) {
    // An empty HEAD reply says nothing of the length a GET would have.
    if (!hasLength && bodyAllowed && (!options.head || size > 0)) {
      out.append("Content-Length: ");
      AppendNumber(size, out);
      out.append("\r\n");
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
    out.append("Content-Type: ").append(SniffContentType(reply.body)).append("\r\n");
  }
  if (options.minorVersion == 0) {
    if (options.keepAlive10 && !close && (options.head || hasLength || !bodyAllowed)) {
      out.append("Connection: keep-alive\r\n");
    } else {
      close = true;
    }
  } else if (close) {
    out.append("Connection: close\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");

  if (options.head || !bodyAllowed) return close;
  if (chunked) {
    AppendNumber(size, out, 16);
    out.append("\r\n").append(reply.body).append("\r\n0\r\n\r\n");
  } else {
    out.append(reply.body);
  }
  return close;
}

}  // namespace helper::http
