/*
 * Formats the whole line first, then writes it to descriptor 2 under one process-wide mutex, which
 * covers only the write.
 */
#include "helper/logger.hpp"

#include <array>
#include <cstdio>
#include <mutex>

#include "base/output.hpp"

namespace helper {
namespace {

// Built on first use, so other files' static initializers can log too.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string FormatLogLine(std::string_view message, std::time_t when) {
  // localtime_r need not read TZ, so the first line reads it.
  static const bool timezoneRead = [] {
    tzset();
    return true;
  }();
  static_cast<void>(timezoneRead);
  std::tm local{};
  localtime_r(&when, &local);
  std::array<char, 64> stamp{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024/03.
  const int length = std::snprintf(stamp.data(), stamp.size(), "%04d/%02d/%02d %02d:%02d:%02d ",
                                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp.data(), static_cast<size_t>(length));
  line.append(message);
  // The empty test comes first because back() needs a character.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  const std::string line = FormatLogLine(message, std::time(nullptr));
  const std::lock_guard<std::mutex> lock(LogMutex());
  base::WriteAll(2, line);
}

}  // namespace helper
