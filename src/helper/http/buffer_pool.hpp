// Input blocks and reply strings that a worker's connections take while they need them and give
// back for the next one, so that the usual request allocates nothing. One pool per worker thread.
//
//   ReadBuffer in = pool.TakeInput();   // a block of kReadBufferSize bytes
//   pool.Give(std::move(in));           // kept for the next one, or counted as freed
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helper::http {

// Input is read at most this much at a time, into a shared buffer or a pooled one of this size.
inline constexpr std::size_t kReadBufferSize = std::size_t{16} * 1024;
// Buffers kept for reuse per worker, and the largest reply buffer that is kept.
inline constexpr std::size_t kPooledBuffers = 64;
inline constexpr std::size_t kKeptOutputCapacity = std::size_t{32} * 1024;

// An owned block of input bytes; its length is kept beside it, in ReadBuffer.
// NOLINTNEXTLINE(modernize-avoid-c-arrays): a block sized at run time, which std::array is not
using Bytes = std::unique_ptr<char[]>;
// Left uninitialised: every byte is written by a receive before it is read.
// NOLINTNEXTLINE(modernize-avoid-c-arrays): as Bytes
inline Bytes NewBytes(std::size_t size) { return std::make_unique_for_overwrite<char[]>(size); }

struct ReadBuffer {
  Bytes data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  std::string_view View() const { return {data.get(), size}; }
  void Consume(std::size_t count) {
    if (count == size) {
      size = 0;
    } else if (count > 0) {
      std::memmove(data.get(), data.get() + count, size - count);
      size -= count;
    }
  }
};

// Input blocks of the usual size and reply buffers, taken by connections while they need them
// and given back for the next one. What is not kept is counted as freed.
class BufferPool {
 public:
  ReadBuffer TakeInput() {
    ReadBuffer buffer;
    if (!inputs_.empty()) {
      buffer.data = std::move(inputs_.back());
      inputs_.pop_back();
    } else {
      buffer.data = NewBytes(kReadBufferSize);
    }
    buffer.capacity = kReadBufferSize;
    return buffer;
  }

  void Give(ReadBuffer buffer) {
    if (buffer.data == nullptr) return;
    if (buffer.capacity == kReadBufferSize && inputs_.size() < kPooledBuffers) {
      inputs_.push_back(std::move(buffer.data));
    } else {
      freed_ += buffer.capacity;
    }
  }

  std::string TakeOutput() {
    if (outputs_.empty()) return {};
    std::string text = std::move(outputs_.back());
    outputs_.pop_back();
    return text;
  }

  void Give(std::string text) {
    if (text.capacity() > kKeptOutputCapacity || outputs_.size() >= kPooledBuffers) {
      freed_ += text.capacity();
    } else if (text.capacity() > std::string().capacity()) {
      text.clear();
      outputs_.push_back(std::move(text));
    }
  }

  // Bytes freed since the last Clear.
  std::size_t Freed() const { return freed_; }
  void NoteFreed(std::size_t bytes) { freed_ += bytes; }

  // Bytes kept for reuse.
  std::size_t Kept() const {
    std::size_t kept = inputs_.size() * kReadBufferSize;
    for (const std::string& text : outputs_) kept += text.capacity();
    return kept;
  }

  // Gives everything kept back to the allocator.
  void Clear() {
    std::vector<Bytes>().swap(inputs_);
    std::vector<std::string>().swap(outputs_);
    freed_ = 0;
  }

 private:
  std::vector<Bytes> inputs_;
  std::vector<std::string> outputs_;
  std::size_t freed_ = 0;
};

}  // namespace helper::http
