// Bytes that end where readable memory ends: the page after them is mapped without access, so
// a parser that reads one byte past the end of its input crashes instead of reading a
// neighbour's byte by chance.
//
//   test::GuardedBytes bytes("<?xml");
//   SniffContentType(bytes.View());
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace test {

class GuardedBytes {
 public:
  explicit GuardedBytes(std::string_view bytes) : size_(bytes.size()) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t readable = (bytes.size() + page - 1) / page * page + page;
    mapped_ = readable + page;
    void* map =
        ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(map);
    if (::mprotect(base_ + readable, page, PROT_NONE) != 0) {
      ::munmap(base_, mapped_);
      throw std::runtime_error("mprotect failed");
    }
    data_ = base_ + readable - size_;
    if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() { ::munmap(base_, mapped_); }

  std::string_view View() const { return {data_, size_}; }

 private:
  std::size_t size_;
  std::size_t mapped_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

}  // namespace test
