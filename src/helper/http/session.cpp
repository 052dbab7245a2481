/*
 * Runs a connection as a state machine: a head is parsed and answered at once, then its body is
 * skipped, and only then does the reply go out. A body that ends within the same input needs no
 * waiting; otherwise the finished reply is held in pending_ while state_ tells Feed how to skip
 * the rest. Once closing_ is set, the remaining input counts as consumed and is ignored.
 */
#include "helper/http/session.hpp"

#include "helper/http/url.hpp"

namespace helper::http {
namespace {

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
                          SessionScratch& scratch, std::size_t outLimit) {
  std::size_t used = 0;
  while (!closing_ && used < input.size() && out.size() < outLimit) {
    const std::string_view rest = input.substr(used);
    switch (state_) {
      case State::kHead: {
        Request request;
        const ParseResult result = ParseRequest(rest, request, scan_);
        // The caller must pass the same bytes again from this point, because the offsets in scan_
        // count from the start of this head.
        if (result.status == ParseStatus::kIncomplete) return used;
        if (result.status == ParseStatus::kRefused) {
          out.append(RefusalReply(result.refusal));
          closing_ = true;
          return input.size();
        }
        scan_ = HeadScan{};
        used += result.headSize + Handle(request, rest.substr(result.headSize), out, date, scratch);
        break;
      }
      case State::kLengthBody: {
        // With 70 bytes left and 50 given, 20 remain; of the next 50 bytes, 20 end the body and
        // the other 30 start the next head.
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
        // An end other than kDone leaves no known start for the next request, so the reply then
        // closes the connection.
        if (status != ChunkedSkipper::Status::kMore) {
          FinishPending(status != ChunkedSkipper::Status::kDone, out, date);
        }
        break;
      }
    }
  }
  return closing_ ? input.size() : used;
}

std::size_t Session::Handle(const Request& request, std::string_view rest, std::string& out,
                            std::string_view date, SessionScratch& scratch) {
  Reply& reply = scratch.reply;
  reply.Clear();
  FramingOptions options = FramingFor(request);
  Answer(request, *router_, options, scratch);

  // This must come before Finish, since it may set options.close, which the reply's framing
  // depends on.
  const BodyStart body = StartBody(request, rest, options);
  if (body.wait) {
    // The scratch reply serves other sessions between calls, so a waiting reply has to move into
    // this session.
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
                                      FramingOptions& options) {
  BodyStart body;
  if (request.body == BodyFraming::kNone || options.close) return body;
  if (request.expectContinue && request.minorVersion >= 1) {
    // The client waits for "100 Continue" before sending the body, which the handlers never ask
    // for: answer now and close rather than guess where the body ends.
    options.close = true;
  } else if (request.body == BodyFraming::kLength) {
    // A body of exactly 262,144 bytes is still skipped; one byte more closes the connection
    // instead.
    if (request.contentLength > kBodyDiscardLimit) {
      options.close = true;
    } else if (request.contentLength <= rest.size()) {
      body.used = static_cast<std::size_t>(request.contentLength);
    } else {
      body.used = rest.size();
      bodyLeft_ = request.contentLength - rest.size();
      state_ = State::kLengthBody;
      body.wait = true;
    }
  } else {
    chunked_.emplace(kBodyDiscardLimit);
    const ChunkedSkipper::Status status = chunked_->Feed(rest, body.used);
    if (status == ChunkedSkipper::Status::kMore) {
      state_ = State::kChunkedBody;
      body.wait = true;
    } else {
      options.close = status != ChunkedSkipper::Status::kDone;
      chunked_.reset();
    }
  }
  return body;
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
