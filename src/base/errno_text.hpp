// The system's text for an error number as error lines show it: first letter in lower case.
//
//   base::ErrnoText(EADDRINUSE)  // "address already in use"
#pragma once

#include <cstring>
#include <string>

namespace base {

inline std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace base
