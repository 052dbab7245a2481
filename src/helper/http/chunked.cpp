/*
 * Finds the end of an HTTP chunked body by walking over it with a state machine, keeping none of
 * its data. The state, the bytes left in the current chunk and the byte budget persist between
 * calls to Feed, so the input may be split at any point. Size lines, data and trailers all draw on
 * the one budget. A malformed result is not recorded in the state, so feeding must stop there.
 */
#include "helper/http/chunked.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "helper/http/request.hpp"

namespace helper::http {

ChunkedSkipper::Status ChunkedSkipper::Feed(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  while (consumed < data.size()) {
    // Tested before the budget, so a body that ends on its last allowed byte is done, not too
    // large. Bytes after the end stay unconsumed.
    if (state_ == State::kDone) return Status::kDone;
    if (budget_ == 0) return Status::kTooLarge;
    if (state_ == State::kData) {
      // Skips a run of data in one step, bounded by the chunk, the input and the budget: with 10
      // bytes remaining and 4 at hand, it takes 4 and leaves 6.
      const auto take = std::min<std::uint64_t>({remaining_, data.size() - consumed, budget_});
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
        const int digit = base::HexValue(c);
        if (digit >= 0) {
          // Sixteen hex digits fill 64 bits exactly, so a longer size is refused before it can
          // overflow. Leading zeros count as digits.
          if (++sizeDigits_ > 16) return Status::kMalformed;
          // For "1A" the value goes from 1 to 1 * 16 + 10 = 26.
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
          state_ = State::kSize;
          break;
        }
        if (state_ == State::kSizeStart) return Status::kMalformed;
        // The byte that ended the digits is already consumed, so it falls through to be judged
        // here as the first byte of the tail.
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
      // Not reached: both states are dealt with above the switch.
      case State::kData:
      case State::kDone:
        break;
    }
  }
  // The input has run out. As in the loop, a finished body takes precedence over a spent budget.
  if (state_ == State::kDone) return Status::kDone;
  return budget_ == 0 ? Status::kTooLarge : Status::kMore;
}

}  // namespace helper::http
