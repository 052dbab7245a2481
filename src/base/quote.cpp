/*
 * Turns arbitrary bytes into a double-quoted, readable form in one pass from left to right. Each
 * turn of the loop takes a run of plain ASCII, one special ASCII byte, one decoded code point or
 * one undecodable byte, and moves the index past it. Valid UTF-8 that counts as printable is
 * copied byte for byte; the rest becomes backslash escapes.
 */
#include "base/quote.hpp"

#include <utf8proc.h>

#include <cstdint>

#include "base/ascii.hpp"

namespace base {
namespace {

// A backslash escape with `digits` lower-case hex digits: \xNN, \uNNNN, \UNNNNNNNN.
void AppendEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  // AppendHex drops higher digits, so the caller must pass a width that holds the value.
  AppendHex(out, value, digits);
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

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t i = 0;
  while (i < size) {
    // Finds the whole run first so that it is copied with one append instead of byte by byte.
    utf8proc_ssize_t plain = i;
    while (plain < size && IsPlainAscii(bytes[plain])) ++plain;
    if (plain != i) {
      out.append(text.substr(static_cast<size_t>(i), static_cast<size_t>(plain - i)));
      i = plain;
      continue;
    }
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      // Not plain ASCII: a quote, a backslash, a control or DEL.
      if (const char escape = AsciiEscape(byte); escape != 0) {
        out.push_back('\\');
        out.push_back(escape);
      } else {
        AppendEscape(out, 'x', byte, 2);
      }
      ++i;
      continue;
    }
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + i, size - i, &codePoint);
    // Only one byte is consumed on a decoding failure, so the loop always advances and decoding
    // resumes at the next byte: ff 41 gives \xffA.
    if (length <= 0) {
      AppendEscape(out, 'x', byte, 2);
      ++i;
      continue;
    }
    if (IsPrintable(codePoint)) {
      out.append(text.substr(static_cast<size_t>(i), static_cast<size_t>(length)));
    } else if (codePoint > 0xFFFF) {
      AppendEscape(out, 'U', static_cast<std::uint32_t>(codePoint), 8);
    } else {
      AppendEscape(out, 'u', static_cast<std::uint32_t>(codePoint), 4);
    }
    i += length;
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond it.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace base
