#include "helper/http/session.hpp"

#include "helper/http/url.hpp"

namespace helper::http {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Swapping gives the memory back, which clear() need not do; otherwise one large request would
// keep its buffer in the scratch space for good.
void Trim(std::string& text) {
  if (text.capacity() > 4096) std::string().swap(text);
}

FramingOptions FramingFor(const Request& request) {
  FramingOptions options;
  options.minorVersion = request.minorVersion;
  options.head = request.method == "HEAD";
  options.keepAlive10 = request.minorVersion == 0 && request.wantsKeepAlive && !request.wantsClose;
  // A request that carries both framings may be an attempt to smuggle a second request past a
  // proxy: answer it, then end the connection.
  options.close = request.wantsClose || request.framingConflict;
  return options;
}

// The reply's status, fields and body, from the server itself or from the router.
void Answer(const Request& request, const Router& router, FramingOptions& options,
            SessionScratch& scratch) {
  if (AnswerUnrouted(request, scratch.reply, options)) return;
  std::string_view path = request.rawPath;
  // A path without escapes is used in place, as a view into the input, and needs no copy.
  if (path.find('%') != std::string_view::npos) {
    // The parser has checked the escapes.
    static_cast<void>(PercentDecode(path, scratch.path));
    path = scratch.path;
  }
  router.Route(request, path, scratch.reply);
}

}  // namespace

std::size_t Session::Feed(std::string_view input, std::string& out, std::string_view date,
                          SessionScratch& scratch, std::size_t outLimit, std::size_t replyRoom) {
  std::size_t used = 0;
  wanted_ = 0;
  const std::size_t start = out.size();
  while (!closing_ && used < input.size() && out.size() < outLimit) {
    const std::string_view rest = input.substr(used);
    switch (state_) {
      case State::kHead: {
        Request request;
        const ParseResult result = ParseRequest(rest, request, scan_);
        if (result.status == ParseStatus::kIncomplete) return used;
        if (result.status == ParseStatus::kRefused) {
          out.append(RefusalReply(result.refusal));
          closing_ = true;
          return input.size();
        }
        // A head that must wait for room is scanned again when it is passed again.
        scan_ = HeadScan{};
        const std::size_t made = out.size() - start;
        const std::optional<std::size_t> body =
            Handle(request, rest.substr(result.headSize), out, date, scratch,
                   replyRoom > made ? replyRoom - made : 0);
        if (!body) return used;
        used += result.headSize + *body;
        break;
      }
      case State::kLengthBody: {
        const std::uint64_t take = std::min<std::uint64_t>(bodyLeft_, rest.size());
        used += static_cast<std::size_t>(take);
        bodyLeft_ -= take;
        if (bodyLeft_ == 0) FinishPending(false, out, date);
        break;
      }
      case State::kChunkedBody: {
        std::size_t taken = 0;
        const ChunkedSkipper::Status status = chunked_->Feed(rest, taken);
        used += taken;
        if (status != ChunkedSkipper::Status::kMore) {
          FinishPending(status != ChunkedSkipper::Status::kDone, out, date);
        }
        break;
      }
    }
  }
  return closing_ ? input.size() : used;
}

std::optional<std::size_t> Session::Handle(const Request& request, std::string_view rest,
                                           std::string& out, std::string_view date,
                                           SessionScratch& scratch, std::size_t room) {
  Reply& reply = scratch.reply;
  reply.Clear();
  FramingOptions options = FramingFor(request);
  Answer(request, *router_, options, scratch);
  if (const std::size_t bound = FramedSizeBound(reply); bound > room) {
    wanted_ = bound;
    Trim(reply.body);
    Trim(scratch.path);
    return std::nullopt;
  }

  const BodyStart body = StartBody(request, rest, options, out);
  if (body.wait) {
    pending_ = std::make_unique<Pending>(Pending{std::move(reply), options});
    reply = Reply{};
  } else {
    Finish(reply, options, out, date);
  }
  Trim(reply.body);
  Trim(scratch.path);
  return body.used;
}

Session::BodyStart Session::StartBody(const Request& request, std::string_view rest,
                                      FramingOptions& options, std::string& out) {
  BodyStart body;
  // A refused expectation and a framing conflict end the connection without the body: where it
  // ends is not known, or the client waits to hear whether to send it.
  if (request.body == BodyFraming::kNone || request.framingConflict || request.expectOther ||
      (request.body == BodyFraming::kLength && request.contentLength == 0)) {
    return body;
  }
  // The body is read to its end, whatever its size, before the reply: a client still sending
  // would otherwise meet a closed connection and lose the reply to the reset. A 1.1 client that
  // waits to be told to send it is told at once, whether or not some of it has come already; a
  // 1.0 client does not wait.
  if (request.expectContinue && request.minorVersion >= 1) out.append(kContinue);
  if (request.body == BodyFraming::kLength) {
    if (request.contentLength <= rest.size()) {
      body.used = static_cast<std::size_t>(request.contentLength);
      return body;
    }
    body.used = rest.size();
    bodyLeft_ = request.contentLength - rest.size();
    state_ = State::kLengthBody;
  } else {
    chunked_.emplace(UINT64_MAX);
    const ChunkedSkipper::Status status = chunked_->Feed(rest, body.used);
    if (status != ChunkedSkipper::Status::kMore) {
      options.close = options.close || status != ChunkedSkipper::Status::kDone;
      chunked_.reset();
      return body;
    }
    state_ = State::kChunkedBody;
  }
  body.wait = true;
  return body;
}

std::size_t Session::HeldByPending() const {
  std::size_t bytes = sizeof(Pending) + pending_->reply.body.capacity() +
                      pending_->reply.fields.capacity() * sizeof(pending_->reply.fields[0]);
  for (const auto& [name, value] : pending_->reply.fields) {
    bytes += name.capacity() + value.capacity();
  }
  return bytes;
}

void Session::Finish(Reply& reply, FramingOptions options, std::string& out,
                     std::string_view date) {
  // Set here and not when the request was parsed, so a held reply carries the date of the Feed
  // call that completes it.
  options.date = date;
  if (FrameReply(reply, options, out)) closing_ = true;
}

void Session::FinishPending(bool close, std::string& out, std::string_view date) {
  // Taking the reply out leaves pending_ null, which Idle() relies on.
  const std::unique_ptr<Pending> pending = std::move(pending_);
  state_ = State::kHead;
  chunked_.reset();
  pending->options.close = pending->options.close || close;
  Finish(pending->reply, pending->options, out, date);
}

}  // namespace helper::http
