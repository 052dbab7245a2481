// The system's text for an error number as error lines show it: first letter in lower case.
//
//   base::ErrnoText(EADDRINUSE)  // "address already in use"
#pragma once

#include <cstring>
#include <string>

#include "base/ascii.hpp"

namespace base {

inline std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = Lower(text[0]);
  return text;
}

}  // namespace base
