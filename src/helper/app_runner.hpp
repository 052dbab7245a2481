// The process's lifecycle: clear the terminal, run the application body, wait for SIGINT or
// SIGTERM, log "AppRunner stopped" and end with status 0. A program that uses the runner starts
// with descriptors 0, 1 and 2 open: any of them it was started without is opened on /dev/null
// before any other code runs (base/output.hpp does this for every program that writes through it).
//
//   int main() { helper::AppRunner(true, [] { /* start servers, then return */ }); }
#pragma once

#include <functional>

namespace helper {

// Clears the terminal by running "clear", found on PATH (empty and relative entries skipped), with
// standard input and standard error on /dev/null. Every outcome is ignored.
void Clear();

// Clears the terminal when `shoudClear` is set, arms the stop-signal watch and runs `runApp` on the
// calling thread. When the body returns, waits for the first SIGINT or SIGTERM (one that arrived
// while the body ran counts), logs "AppRunner stopped" and ends the process with status 0: it does
// not return. When the body throws, prints "Recovered: <description>" on standard output,
// hands the signals back to their default handling and returns.
void AppRunner(bool shoudClear, const std::function<void()>& runApp);

}  // namespace helper
