// Whether the dump writes ANSI colour codes. Decided once, at process start, from the environment;
// later changes to the environment have no effect.
//
//   if (dump::ColourIsOn()) ...
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/env.hpp"

namespace dump {

struct ColourDecision {
  bool on = false;
  // The "COLOR_DEBUG: ..." lines (each ending in a newline), when COLOR_DEBUG_MODE is "on".
  std::vector<std::string> diagnostics;
};

// Returns the start of /proc/version (empty when it cannot be read).
using ProcVersionReader = std::function<std::string()>;

// The colour decision as a function of its inputs. Off when NO_COLOR is non-empty; otherwise on
// when TERM, COLORTERM or FORCE_COLOR is non-empty, TERM_PROGRAM is Apple_Terminal, Terminus,
// Hyper or iTerm.app, TERMINAL_EMULATOR is JetBrains-JediTerm, or WSL_DISTRO_NAME is non-empty and
// /proc/version mentions "Microsoft". `readProcVersion` is called only in that last case.
ColourDecision DecideColour(const base::EnvLookup& env, const ProcVersionReader& readProcVersion);

// The first `limit` bytes of the file at `path`; empty when it cannot be read.
std::string ReadFilePrefix(const char* path, std::size_t limit);

// The decision for this process, taken before main from the real environment and /proc/version
// (its diagnostics are written to standard output then).
bool ColourIsOn();

}  // namespace dump
