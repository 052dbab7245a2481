#include "dump/format.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace dump {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xFU]);
  }
}

bool IsPrintable(utf8proc_int32_t codePoint) {
  if (codePoint == 0x20) return true;
  switch (utf8proc_category(codePoint)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Escape for an ASCII byte, or 0 when it is written as it is.
char AsciiEscape(unsigned char byte) {
  switch (byte) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// Printable ASCII written as it is.
bool IsPlainAscii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

void AppendQuotedKey(std::string& out, std::string_view key) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
  const auto size = static_cast<utf8proc_ssize_t>(key.size());
  utf8proc_ssize_t i = 0;
  while (i < size) {
    utf8proc_ssize_t plain = i;
    while (plain < size && IsPlainAscii(bytes[plain])) ++plain;
    if (plain != i) {
      out.append(key.substr(static_cast<size_t>(i), static_cast<size_t>(plain - i)));
      i = plain;
      continue;
    }
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      if (const char escape = AsciiEscape(byte); escape != 0) {
        out.push_back('\\');
        out.push_back(escape);
      } else if (byte < 0x20 || byte == 0x7F) {
        AppendHex(out, 'x', byte, 2);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + i, size - i, &codePoint);
    if (length <= 0) {
      AppendHex(out, 'x', byte, 2);
      ++i;
      continue;
    }
    if (IsPrintable(codePoint)) {
      out.append(key.substr(static_cast<size_t>(i), static_cast<size_t>(length)));
    } else if (codePoint > 0xFFFF) {
      AppendHex(out, 'U', static_cast<std::uint32_t>(codePoint), 8);
    } else {
      AppendHex(out, 'u', static_cast<std::uint32_t>(codePoint), 4);
    }
    i += length;
  }
  out.push_back('"');
}

std::string QuoteKey(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  AppendQuotedKey(out, key);
  return out;
}

std::string RoutineName(std::string_view signature) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  constexpr std::string_view kOperator = "operator";
  size_t depth = 0;
  size_t nameStart = 0;
  for (size_t i = 0; i < signature.size(); ++i) {
    const std::string_view rest = signature.substr(i);
    if (rest.starts_with(kAnonymous)) {
      i += kAnonymous.size() - 1;
      continue;
    }
    if (depth == 0 && rest.starts_with(kOperator) &&
        (i == 0 || !IsIdentifierChar(signature[i - 1])) &&
        (rest.size() == kOperator.size() || !IsIdentifierChar(rest[kOperator.size()]))) {
      // The operator's own symbol may hold brackets: skip to its parameter list.
      size_t j = i + kOperator.size();
      while (j < signature.size() && signature[j] == ' ') ++j;
      if (signature.substr(j).starts_with("()")) j += 2;
      while (j < signature.size() && signature[j] != '(') ++j;
      i = j - 1;
      continue;
    }
    const char c = signature[i];
    if (c == '(' && depth == 0) {
      std::string_view name = signature.substr(nameStart, i - nameStart);
      while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
      return std::string(name.empty() ? signature : name);
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      nameStart = i + 1;
    }
  }
  return std::string(signature);
}

std::string_view FileBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace dump
