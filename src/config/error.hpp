// The error a configuration step reports: Load's result and, inside the library, the result of
// every step that can fail, which returns none or its Error.
//
//   if (std::optional<config::Error> error = cfg->Load()) Log(error->message);
#pragma once

#include <string>

namespace config {

// `message` is the whole error text.
struct Error {
  std::string message;
};

}  // namespace config
