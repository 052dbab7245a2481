// ASCII character classes, case and hexadecimal digits, locale-free, for the parsers and the
// quoting routines.
//
//   base::HexValue('b')                          // 11; -1 for a byte that is no hex digit
//   base::AppendHex(out, 0x1f, 2);               // "1f"
//   base::AppendHex(out, 0x1f, 2, base::kUpperHex);  // "1F"
//   base::EqualsLower("Keep-Alive", "keep-alive")  // true
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAlpha(char c) { return IsLower(c) || IsUpper(c); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
// Letters, digits and "_": the characters of an identifier or an environment variable's name.
constexpr bool IsWordChar(char c) { return IsAlnum(c) || c == '_'; }

constexpr char Lower(char c) { return IsUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether `text` equals `lower`, which is in lower case, ignoring the case of ASCII letters.
constexpr bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// Whether `text` is exactly one of `choices`.
constexpr bool OneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
  for (const std::string_view choice : choices) {
    if (text == choice) return true;
  }
  return false;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

inline constexpr std::string_view kLowerHex = "0123456789abcdef";
inline constexpr std::string_view kUpperHex = "0123456789ABCDEF";

// Appends the low `digits` hexadecimal digits of `value`, most significant first.
inline void AppendHex(std::string& out, unsigned long long value, int digits,
                      std::string_view alphabet = kLowerHex) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(alphabet[(value >> shift) & 0xFU]);
  }
}

// A set of bytes as a table, for classes tested once a byte on hot paths: letters, digits and
// the bytes of `extra`.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet AlnumAnd(std::string_view extra) {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) set[static_cast<std::size_t>(c)] = IsAlnum(static_cast<char>(c));
  for (const char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

}  // namespace base
