#include "config/lexers.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/ascii.hpp"

namespace config {

namespace {

using base::IsDigit;
using base::OneOf;

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsBinary(char c) { return c == '0' || c == '1'; }

std::string WithoutUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Digits, optionally "." and digits, then an optional exponent; or "." and digits with one.
bool IsFloatSyntax(std::string_view s) {
  size_t i = 0;
  size_t intDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fracDigits;
    if (intDigits == 0 && fracDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// True when the unsigned decimal `s`, whose syntax has been checked and which is not zero, is
// below 1 in magnitude: the power of ten of its first significant digit, with the exponent
// added, is negative.
bool IsBelowOne(std::string_view s) {
  const size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return true;
  int64_t order = first < point ? static_cast<int64_t>(point - first - 1)
                                : -static_cast<int64_t>(first - point);
  if (e != std::string_view::npos) {
    std::string_view exponent = s.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    int64_t value = 0;
    for (char c : exponent) value = std::min<int64_t>(value * 10 + (c - '0'), 1'000'000'000);
    order += negative ? -value : value;
  }
  return order < 0;
}

// Reads a float whose syntax has been checked; out of range values become infinities or zero.
double ReadFloat(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small a zero, told apart by the value's magnitude (the
    // exponent alone does not tell: 0.000...1e10 is tiny, 1000...0e-10 huge).
    d = IsBelowOne(s) ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -d : d;
}

// Reads at most `maxDigits` decimal digits at `i` into `value`; false when fewer than
// `minDigits` are there.
bool ReadDigits(std::string_view s, size_t& i, size_t minDigits, size_t maxDigits, int& value) {
  size_t start = i;
  value = 0;
  while (i < s.size() && IsDigit(s[i]) && i - start < maxDigits) {
    value = value * 10 + (s[i] - '0');
    ++i;
  }
  return i - start >= minDigits;
}

// True when `s` has `c` at `i`, which it steps past.
bool Skip(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// A date at the start of `s`: four digits of year, one or two of month and of day. The first
// second of that day.
bool ReadDate(std::string_view s, size_t& i, std::chrono::sys_seconds& out) {
  if (s.size() < 5 || !IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[3]) ||
      s[4] != '-') {
    return false;
  }
  int year = 0, month = 0, day = 0;
  ReadDigits(s, i, 4, 4, year);
  ++i;
  if (!ReadDigits(s, i, 1, 2, month) || !Skip(s, i, '-') || !ReadDigits(s, i, 1, 2, day)) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return false;
  out = std::chrono::sys_days(date);
  return true;
}

// A time of day at `i`, "H:M:S" with one or two digits each, and an optional fraction after "."
// or ","; digits past the ninth of the fraction are read and dropped.
bool ReadClock(std::string_view s, size_t& i, std::chrono::seconds& sinceMidnight, int32_t& nanos) {
  int hour = 0, minute = 0, second = 0;
  if (!ReadDigits(s, i, 1, 2, hour) || !Skip(s, i, ':') || !ReadDigits(s, i, 1, 2, minute) ||
      !Skip(s, i, ':') || !ReadDigits(s, i, 1, 2, second)) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    int32_t scale = 100'000'000;
    while (i < s.size() && IsDigit(s[i])) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  sinceMidnight =
      std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
  return true;
}

// A zone at `i`: "Z", or a sign and "HH:MM". Its offset east of UTC in seconds.
bool ReadZone(std::string_view s, size_t& i, int32_t& offset) {
  offset = 0;
  if (Skip(s, i, 'Z')) return true;
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  const int sign = s[i] == '-' ? -1 : 1;
  ++i;
  int hours = 0, minutes = 0;
  if (!ReadDigits(s, i, 2, 2, hours) || !Skip(s, i, ':') || !ReadDigits(s, i, 2, 2, minutes) ||
      hours > 23 || minutes > 59) {
    return false;
  }
  offset = sign * (hours * 3600 + minutes * 60);
  return true;
}

}  // namespace

bool ParseInteger(std::string_view text, Integer& out) {
  std::string s = WithoutUnderscores(text);
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = v;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    digits = v.substr(2);
    if (!AllOf(digits, base::IsHexDigit)) return false;
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    digits = v.substr(2);
    if (!AllOf(digits, IsOctal)) return false;
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2;
    digits = v.substr(2);
    if (!AllOf(digits, IsBinary)) return false;
  } else if (v.size() > 1 && v[0] == '0') {
    // A leading 0 makes the rest octal: 012 is ten, 09 is no integer at all.
    base = 8;
    digits = v.substr(1);
    if (!AllOf(digits, IsOctal)) return false;
  } else if (!AllOf(digits, IsDigit)) {
    return false;
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  constexpr auto kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxSigned + 1) return false;
    out = Integer{~magnitude + 1, false};  // two's complement negation
    return true;
  }
  out = Integer{magnitude, magnitude > kMaxSigned};
  return true;
}

bool ParseFloat(std::string_view text, double& out) {
  std::string s = WithoutUnderscores(text);
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (!IsFloatSyntax(v)) return false;
  out = ReadFloat(s);
  return true;
}

bool ParseUnsignedFloat(std::string_view text, double& out) {
  if (!IsFloatSyntax(text)) return false;
  out = ReadFloat(text);
  return true;
}

bool ParseSpecialFloat(std::string_view t, double& out) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (OneOf(t, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    out = kInf;
    return true;
  }
  if (OneOf(t, {"-.inf", "-.Inf", "-.INF"})) {
    out = -kInf;
    return true;
  }
  if (OneOf(t, {".nan", ".NaN", ".NAN"})) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

bool ParseTime(std::string_view s, Time& out) {
  size_t i = 0;
  std::chrono::sys_seconds day;
  if (!ReadDate(s, i, day)) return false;
  if (i == s.size()) {
    out = Time{day.time_since_epoch().count(), 0, 0};
    return true;
  }
  const bool spaced = s[i] == ' ';
  if (s[i] != 'T' && s[i] != 't' && !spaced) return false;
  ++i;
  std::chrono::seconds clock{};
  int32_t nanos = 0;
  if (!ReadClock(s, i, clock, nanos)) return false;
  int32_t offset = 0;
  if (!spaced && !ReadZone(s, i, offset)) return false;
  if (i != s.size()) return false;
  const std::chrono::sys_seconds instant = day + clock - std::chrono::seconds(offset);
  out = Time{instant.time_since_epoch().count(), nanos, offset};
  return true;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int v = -1;
    if (base::IsUpper(c))
      v = c - 'A';
    else if (base::IsLower(c))
      v = c - 'a' + 26;
    else if (IsDigit(c))
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    } else {
      return false;
    }
    if (padding) return false;  // data after padding
    ++symbols;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  const size_t data = symbols - padding;
  // Padding fills a last group of two or three symbols: one or two "=", never a group of its own.
  if (symbols % 4 != 0 || padding > 2 || data % 4 == 1 || (padding && data % 4 + padding != 4)) {
    return false;
  }
  // The bits left over by padding must be zero.
  return bits == 0 || (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace config
