// Environment variables through an injected look-up, so that code deciding from the environment
// can be tested with an environment of its own.
//
//   const base::EnvLookup env = base::ProcessEnv();
//   std::string home = env("HOME").value_or("");
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace base {

// The value of an environment variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment, read at each call.
inline EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace base
