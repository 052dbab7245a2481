#include "config/scalar.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/ascii.hpp"
#include "base/quote.hpp"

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

bool IsNullForm(std::string_view t) { return OneOf(t, {"", "~", "null", "Null", "NULL"}); }

Scalar MakeFloat(double d) {
  Scalar s;
  s.kind = Kind::kFloat;
  s.bits = std::bit_cast<uint64_t>(d);
  return s;
}

Scalar MakeBool(bool b) {
  Scalar s;
  s.kind = Kind::kBoolean;
  s.bits = b ? 1 : 0;
  return s;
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

}  // namespace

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

bool ParseInteger(std::string_view text, Scalar& out) {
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
    out.kind = Kind::kInteger;
    out.bits = ~magnitude + 1;  // two's complement negation
    return true;
  }
  out.kind = magnitude > kMaxSigned ? Kind::kUnsigned : Kind::kInteger;
  out.bits = magnitude;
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

bool ParseTime(std::string_view s, Time& out) {
  if (s.size() < 5 || !IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[3]) ||
      s[4] != '-') {
    return false;
  }
  size_t i = 0;
  int year = 0, month = 0, day = 0;
  ReadDigits(s, i, 4, 4, year);
  ++i;
  if (!ReadDigits(s, i, 1, 2, month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!ReadDigits(s, i, 1, 2, day)) return false;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return false;
  std::chrono::sys_seconds instant = std::chrono::sys_days(date);
  out = Time{};
  if (i == s.size()) {
    out.seconds = instant.time_since_epoch().count();
    return true;
  }
  const bool spaced = s[i] == ' ';
  if (s[i] != 'T' && s[i] != 't' && !spaced) return false;
  ++i;
  int hour = 0, minute = 0, second = 0;
  if (!ReadDigits(s, i, 1, 2, hour) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadDigits(s, i, 1, 2, minute) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadDigits(s, i, 1, 2, second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  int32_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    int32_t scale = 100'000'000;
    while (i < s.size() && IsDigit(s[i])) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  instant += std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
  int32_t offset = 0;
  if (spaced) {
    if (i != s.size()) return false;
  } else {
    if (i >= s.size()) return false;
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      const int sign = s[i] == '-' ? -1 : 1;
      ++i;
      int oh = 0, om = 0;
      if (!ReadDigits(s, i, 2, 2, oh) || i >= s.size() || s[i] != ':') return false;
      ++i;
      if (!ReadDigits(s, i, 2, 2, om) || oh > 23 || om > 59) return false;
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return false;
    }
    if (i != s.size()) return false;
  }
  out.seconds = (instant - std::chrono::seconds(offset)).time_since_epoch().count();
  out.nanos = nanos;
  out.offsetSeconds = offset;
  return true;
}

namespace {

// The words of the two booleans, for plain scalars and for !!bool alike.
bool ReadBoolWord(std::string_view t, Scalar& out) {
  if (OneOf(t, {"true", "True", "TRUE"})) {
    out = MakeBool(true);
    return true;
  }
  if (OneOf(t, {"false", "False", "FALSE"})) {
    out = MakeBool(false);
    return true;
  }
  return false;
}

bool ReadNullWord(std::string_view t, Scalar& out) {
  if (!IsNullForm(t)) return false;
  out.kind = Kind::kNone;
  return true;
}

bool ReadSpecialFloat(std::string_view t, Scalar& out) {
  double d = 0;
  if (!ParseSpecialFloat(t, d)) return false;
  out = MakeFloat(d);
  return true;
}

// A float that begins with its point; "_" is not removed from it.
bool ReadPointFloat(std::string_view t, Scalar& out) {
  if (!IsFloatSyntax(t)) return false;
  out = MakeFloat(ReadFloat(t));
  return true;
}

bool ReadTime(std::string_view t, Scalar& out) {
  if (!ParseTime(t, out.time)) return false;
  out.kind = Kind::kTime;
  return true;
}

bool ReadFloatForm(std::string_view t, Scalar& out) {
  double d = 0;
  if (!ParseFloat(t, d)) return false;
  out = MakeFloat(d);
  return true;
}

// The forms a plain scalar without a tag can take besides text, tried in this order; each is
// tried only on a text that begins with one of its first characters.
struct PlainForm {
  std::string_view firsts;
  bool (*read)(std::string_view text, Scalar& out);
};
constexpr std::array<PlainForm, 7> kPlainForms = {{
    {"~nN", ReadNullWord},
    {"tTfF", ReadBoolWord},
    {".+-", ReadSpecialFloat},
    {".", ReadPointFloat},
    {"0123456789", ReadTime},
    {"0123456789+-", ParseInteger},
    {"0123456789+-", ReadFloatForm},
}};

// For each first byte, the forms it can begin: bit i for kPlainForms[i]. Most plain scalars are
// words whose first byte begins none, and stay text at once.
constexpr auto kFormsByFirst = [] {
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < kPlainForms.size(); ++i) {
    for (char c : kPlainForms[i].firsts) table[static_cast<unsigned char>(c)] |= 1u << i;
  }
  return table;
}();

}  // namespace

Scalar ResolvePlain(std::string_view t) {
  Scalar s;
  if (t.empty()) {
    s.kind = Kind::kNone;
    return s;
  }
  const uint8_t forms = kFormsByFirst[static_cast<unsigned char>(t[0])];
  if (forms == 0) return s;
  for (size_t i = 0; i < kPlainForms.size(); ++i) {
    if ((forms & (1u << i)) && kPlainForms[i].read(t, s)) return s;
  }
  return Scalar{};
}

Tag ClassifyTag(std::string_view tag) {
  if (tag.empty() || tag == "!") return Tag::kNone;
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (!tag.starts_with(kPrefix)) return Tag::kOther;
  std::string_view name = tag.substr(kPrefix.size());
  if (name == "str") return Tag::kStr;
  if (name == "binary") return Tag::kBinary;
  if (name == "int") return Tag::kInt;
  if (name == "float") return Tag::kFloat;
  if (name == "bool") return Tag::kBool;
  if (name == "null") return Tag::kNull;
  if (name == "timestamp") return Tag::kTimestamp;
  return Tag::kOther;
}

bool ResolveTagged(Tag tag, std::string_view text, Scalar& out) {
  out = Scalar{};
  double d = 0;
  switch (tag) {
    case Tag::kInt:
      return !text.empty() && ParseInteger(text, out);
    case Tag::kFloat:
      // An integer reads as the plain integer would (012 is ten), then becomes a float.
      if (!text.empty() && ParseInteger(text, out)) {
        out = MakeFloat(out.kind == Kind::kUnsigned
                            ? static_cast<double>(out.bits)
                            : static_cast<double>(static_cast<int64_t>(out.bits)));
        return true;
      }
      if (ParseSpecialFloat(text, d) || ParseFloat(text, d)) {
        out = MakeFloat(d);
        return true;
      }
      return false;
    case Tag::kBool:
      return ReadBoolWord(text, out);
    case Tag::kNull:
      out.kind = Kind::kNone;
      return IsNullForm(text);
    case Tag::kTimestamp:
      out.kind = Kind::kTime;
      return ParseTime(text, out.time);
    default:
      return false;
  }
}

namespace {

// The failures are built apart, so that the common path carries none of their weight.
[[gnu::noinline]] base::Failure<Error> TagMismatch(std::string_view text, std::string_view tag) {
  return Fail(ErrorCode::kTagMismatch,
              "cannot read " + base::Quote(text) + " as " + std::string(tag));
}

[[gnu::noinline]] base::Failure<Error> InvalidBinary() {
  return Fail(ErrorCode::kBinary, "invalid !!binary value");
}

}  // namespace

Result<Resolved> Resolve(std::string_view tagText, Style style, std::string_view text,
                         std::string& storage) {
  Resolved r;
  r.text = text;
  const Tag tag = ClassifyTag(tagText);
  switch (tag) {
    case Tag::kNone:
      if (style != Style::kPlain) return r;
      r.scalar = ResolvePlain(text);
      r.merge = text == "<<";
      return r;
    case Tag::kBinary:
      if (!DecodeBase64(text, storage)) return InvalidBinary();
      r.text = storage;
      return r;
    case Tag::kInt:
    case Tag::kFloat:
    case Tag::kBool:
    case Tag::kNull:
    case Tag::kTimestamp:
      if (!ResolveTagged(tag, text, r.scalar)) return TagMismatch(text, tagText);
      return r;
    default:
      return r;
  }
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

std::string KeyText(const Scalar& s) {
  switch (s.kind) {
    case Kind::kInteger:
      return std::to_string(static_cast<int64_t>(s.bits));
    case Kind::kUnsigned:
      return std::to_string(s.bits);
    case Kind::kBoolean:
      return s.bits ? "true" : "false";
    case Kind::kFloat: {
      const auto d = std::bit_cast<double>(s.bits);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      std::array<char, 400> buf{};
      auto [ptr, ec] =
          std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
      if (ec != std::errc()) return {};
      return {buf.data(), ptr};
    }
    default:
      return {};
  }
}

}  // namespace config
