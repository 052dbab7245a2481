/*
 * Renders text of any content as one quoted line for a message. Quote walks the input once: ASCII
 * is copied or escaped byte by byte, longer UTF-8 sequences are decoded and kept if IsPrintable
 * accepts them, and the rest goes through AppendHex as fixed-width escapes. Bytes that do not
 * decode are escaped too, so the function has no failure case.
 */
#include "config/quote.hpp"

#include <utf8proc.h>

namespace config {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first, padding with zeros: 0x1F with two
// digits takes shift 4, then 0, and gives "1f". Higher bits of a larger value would be lost, so
// callers choose the width by range.
void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xF]);
  }
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t c) {
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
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

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      switch (byte) {
        case '"':
          out.append("\\\"");
          // This continues the outer while loop, so a character with a short escape skips the code
          // after the switch; only the default case reaches it.
          continue;
        case '\\':
          out.append("\\\\");
          continue;
        case '\a':
          out.append("\\a");
          continue;
        case '\b':
          out.append("\\b");
          continue;
        case '\f':
          out.append("\\f");
          continue;
        case '\n':
          out.append("\\n");
          continue;
        case '\r':
          out.append("\\r");
          continue;
        case '\t':
          out.append("\\t");
          continue;
        case '\v':
          out.append("\\v");
          continue;
        default:
          break;
      }
      // Control characters without a short escape, such as 0x1B, which becomes \x1b.
      if (byte < 0x20 || byte == 0x7F) {
        out.append("\\x");
        AppendHex(out, byte, 2);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      continue;
    }
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                         static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Only one byte is escaped before decoding is tried again, so valid characters after it remain
    // readable.
    if (n <= 0 || cp < 0) {
      out.append("\\x");
      AppendHex(out, byte, 2);
      ++i;
      continue;
    }
    auto c = static_cast<char32_t>(cp);
    if (IsPrintable(c)) {
      out.append(text.substr(i, static_cast<size_t>(n)));
    } else if (c <= 0xFFFF) {
      out.append("\\u");
      AppendHex(out, c, 4);
    } else {
      out.append("\\U");
      AppendHex(out, c, 8);
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
  return out;
}

}  // namespace config
