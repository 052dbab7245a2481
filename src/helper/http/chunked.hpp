// The chunked-body reader of the test server: the body is read and dropped as it arrives.
//
//   helper::http::ChunkedSkipper skipper(256 * 1024);
//   std::size_t used = 0;
//   if (skipper.Feed(bytes, used) == helper::http::ChunkedSkipper::Status::kDone) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace helper::http {

// Reads and drops a chunked body as it arrives, up to a byte budget. Every line of the framing
// ends in CRLF and every trailer line is a field line; anything else is kMalformed, so that no
// byte after a fault can be taken for the start of the next request.
class ChunkedSkipper {
 public:
  enum class Status { kMore, kDone, kMalformed, kTooLarge };

  explicit ChunkedSkipper(std::uint64_t budget) : budget_(budget) {}

  // Consumes from `data` up to the end of the body; `consumed` tells how much.
  Status Feed(std::string_view data, std::size_t& consumed);

 private:
  enum class State {
    kSizeStart,
    kSize,
    kSizeTail,
    kSizeExtension,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailerStart,
    kTrailerName,
    kTrailerValue,
    kTrailerLf,
    kTrailerEndLf,
    kDone,
  };
  void EndSizeLine() {
    state_ = remaining_ == 0 ? State::kTrailerStart : State::kData;
    sizeDigits_ = 0;
  }

  State state_ = State::kSizeStart;
  std::uint64_t budget_;
  std::uint64_t remaining_ = 0;
  int sizeDigits_ = 0;
};

}  // namespace helper::http
