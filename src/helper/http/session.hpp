// One connection of the test server as a function of its bytes: requests in, replies out, in
// order. Holds no socket, so it can be driven by tests and fuzzers directly.
//
//   helper::http::Session session(router);
//   helper::http::SessionScratch scratch;              // one per thread, shared by its sessions
//   std::size_t used = session.Feed(bytes, out, date, scratch);  // keep bytes.substr(used)
//   if (session.Closing()) { write out, then close }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helper/http/chunked.hpp"
#include "helper/http/reply.hpp"
#include "helper/http/request.hpp"
#include "helper/http/router.hpp"

namespace helper::http {

// Space that the requests of many sessions reuse one after another, so that the usual request
// allocates nothing. One per thread: a session uses it only during Feed.
struct SessionScratch {
  Reply reply;
  std::string path;
};

class Session {
 public:
  explicit Session(const Router& router) : router_(&router) {}

  // The router that answers this session's requests.
  const Router& Routes() const { return *router_; }

  // Consumes a prefix of `input` and appends the replies it completes to `out`. The bytes of an
  // incomplete head are left unconsumed: pass them again with more bytes after them. `date` is
  // the current time as an IMF-fixdate. Feeding stops after the reply that brings `out` to
  // `outLimit` bytes or more; the requests left are passed again once `out` has been sent. It
  // also stops before a request whose reply (or replies, with those made before it in this
  // call) could take more than `replyRoom` bytes, leaving its head unconsumed: Wanted() then
  // tells how many bytes that reply may take.
  std::size_t Feed(std::string_view input, std::string& out, std::string_view date,
                   SessionScratch& scratch, std::size_t outLimit = SIZE_MAX,
                   std::size_t replyRoom = SIZE_MAX);
  // The same with scratch space of its own, for callers that feed one session at a time.
  std::size_t Feed(std::string_view input, std::string& out, std::string_view date) {
    SessionScratch scratch;
    return Feed(input, out, date, scratch);
  }

  // True once a reply requires the connection to close: write `out`, then close; no further
  // input is taken.
  bool Closing() const { return closing_; }

  // True when no request is partly read, so the connection holds nothing but its socket.
  bool Idle() const { return state_ == State::kHead && pending_ == nullptr; }

  // The most bytes the reply that the last Feed stopped before may take, or 0.
  std::size_t Wanted() const { return wanted_; }

  // Bytes held by a reply that waits for the end of its request's body.
  std::size_t PendingBytes() const { return pending_ == nullptr ? 0 : HeldByPending(); }

 private:
  enum class State { kHead, kLengthBody, kChunkedBody };

  struct Pending {
    Reply reply;
    FramingOptions options;
  };

  // Answers a parsed request whose body starts `rest`; returns the body bytes consumed, or
  // nothing, with wanted_ set, when its reply could take more than `room` bytes.
  std::optional<std::size_t> Handle(const Request& request, std::string_view rest, std::string& out,
                                    std::string_view date, SessionScratch& scratch,
                                    std::size_t room);
  // Starts on the body, which is read and dropped whatever its size: reads what `rest` holds of
  // it and tells whether the reply must wait for more (after a "100 Continue" in `out` where the
  // client waits for one), or sets `options.close` where the body is not read to its end.
  struct BodyStart {
    std::size_t used = 0;
    bool wait = false;
  };
  BodyStart StartBody(const Request& request, std::string_view rest, FramingOptions& options,
                      std::string& out);
  void Finish(Reply& reply, FramingOptions options, std::string& out, std::string_view date);
  void FinishPending(bool close, std::string& out, std::string_view date);
  std::size_t HeldByPending() const;

  const Router* router_;
  State state_ = State::kHead;
  bool closing_ = false;
  HeadScan scan_;
  std::uint64_t bodyLeft_ = 0;
  std::optional<ChunkedSkipper> chunked_;
  std::unique_ptr<Pending> pending_;
  std::size_t wanted_ = 0;
};

}  // namespace helper::http
