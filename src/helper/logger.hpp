// The standard logger: one line per message on standard error, stamped with the local time.
//
//   helper::Log("AppRunner stopped");  // "2024/03/07 09:05:02 AppRunner stopped\n"
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace helper {

// Writes "YYYY/MM/DD HH:MM:SS message" to standard error in one write, under a lock shared by all
// threads. A newline is added only when the message does not end in one. Local time honours TZ.
void Log(std::string_view message);

// The log line for `message` at `when`, in local time; exposed for tests.
std::string FormatLogLine(std::string_view message, std::time_t when);

}  // namespace helper
