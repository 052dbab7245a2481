// Process output without buffering: every line reaches its descriptor in one write(2), so nothing
// is lost when the process ends with _exit and lines from several threads never interleave. A
// program linked with it starts, before any other initialiser, with descriptors 0, 1 and 2 open
// (those it was started without on /dev/null) and SIGPIPE ignored.
//
//   base::PrintLine("app1:");            // "app1:\n" on standard output
//   base::PrintLine("Recovered:", why);  // values joined by one space
#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes all of `bytes` to `fd`, completing partial writes, retrying on EINTR and, on a
// non-blocking descriptor that is full, waiting until it is writable again. Errors (a closed
// descriptor or pipe, a full disk) end the write and are ignored: output is best effort and never
// fails the caller.
void WriteAll(int fd, std::string_view bytes);

// Writes the values, separated by one space and followed by a newline, to standard output in one
// write.
template <typename... Parts>
void PrintLine(const Parts&... parts) {
  std::string line;
  bool first = true;
  ((line.append(first ? "" : " ").append(std::string_view(parts)), first = false), ...);
  line.push_back('\n');
  WriteAll(1, line);
}

}  // namespace base
