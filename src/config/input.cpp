#include "config/input.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/ascii.hpp"

namespace config {

namespace {

enum class Encoding { kUtf8, kUtf16Be, kUtf16Le, kUtf32Be, kUtf32Le };

uint8_t At(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// The encoding and the length of its byte order mark.
Encoding Detect(std::string_view b, size_t& bom) {
  // The order of the tests matters. FF FE 00 00 marks UTF-32 but starts with the UTF-16 mark FF
  // FE, so the four-byte marks come first. Without a mark, the zero bytes around a first ASCII
  // character decide: 61 00 00 00 is UTF-32 and 61 00 3A 00 is UTF-16, both little-endian. Empty
  // input counts as UTF-8.
  bom = 0;
  const size_t n = b.size();
  if (n >= 4 && At(b, 0) == 0 && At(b, 1) == 0 && At(b, 2) == 0xFE && At(b, 3) == 0xFF) {
    bom = 4;
    return Encoding::kUtf32Be;
  }
  if (n >= 4 && At(b, 0) == 0xFF && At(b, 1) == 0xFE && At(b, 2) == 0 && At(b, 3) == 0) {
    bom = 4;
    return Encoding::kUtf32Le;
  }
  if (n >= 2 && At(b, 0) == 0xFE && At(b, 1) == 0xFF) {
    bom = 2;
    return Encoding::kUtf16Be;
  }
  if (n >= 2 && At(b, 0) == 0xFF && At(b, 1) == 0xFE) {
    bom = 2;
    return Encoding::kUtf16Le;
  }
  if (n >= 3 && At(b, 0) == 0xEF && At(b, 1) == 0xBB && At(b, 2) == 0xBF) {
    bom = 3;
    return Encoding::kUtf8;
  }
  if (n >= 4 && At(b, 0) == 0 && At(b, 1) == 0 && At(b, 2) == 0 && At(b, 3) != 0) {
    return Encoding::kUtf32Be;
  }
  if (n >= 4 && At(b, 0) != 0 && At(b, 1) == 0 && At(b, 2) == 0 && At(b, 3) == 0) {
    return Encoding::kUtf32Le;
  }
  if (n >= 2 && At(b, 0) == 0 && At(b, 1) != 0) return Encoding::kUtf16Be;
  if (n >= 2 && At(b, 0) != 0 && At(b, 1) == 0) return Encoding::kUtf16Le;
  return Encoding::kUtf8;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::array<utf8proc_uint8_t, 4> bytes{};
  const utf8proc_ssize_t length =
      utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes.data());
  out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(length));
}

Result<std::string> DecodeWide(std::string_view b, size_t offset, Encoding enc) {
  const bool wide32 = enc == Encoding::kUtf32Be || enc == Encoding::kUtf32Le;
  const bool big = enc == Encoding::kUtf16Be || enc == Encoding::kUtf32Be;
  const size_t unit = wide32 ? 4 : 2;
  const char* name = wide32 ? "UTF-32" : "UTF-16";
  if (b.size() % unit != 0) {
    return Fail(ErrorCode::kEncoding,
                std::string("input is ") + name + " but its length is not a whole number of units");
  }
  auto invalidAt = [&](size_t i) {
    return Fail(ErrorCode::kEncoding,
                std::string("invalid ") + name + " at byte " + std::to_string(offset + i));
  };
  std::string out;
  out.reserve(b.size() / unit * 3 / 2 + 16);
  auto read = [&](size_t i) -> uint32_t {
    uint32_t v = 0;
    for (size_t k = 0; k < unit; ++k) {
      uint32_t byte = At(b, i + (big ? k : unit - 1 - k));
      v = (v << 8) | byte;
    }
    return v;
  };
  for (size_t i = 0; i < b.size(); i += unit) {
    uint32_t c = read(i);
    if (!wide32 && c >= 0xD800 && c <= 0xDBFF) {
      if (i + unit >= b.size()) return invalidAt(i);
      uint32_t low = read(i + unit);
      if (low < 0xDC00 || low > 0xDFFF) return invalidAt(i);
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += unit;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      return invalidAt(i);
    }
    AppendUtf8(out, c);
  }
  return out;
}

// YAML's printable set: tab, line feed, carriage return, 0x20-0x7E, NEL, 0xA0-0xD7FF,
// 0xE000-0xFFFD and 0x10000-0x10FFFF.
bool IsAllowed(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0x7E) || c == 0x85) return true;
  return (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Turns a byte offset into a line and column, both from 1. The offset must lie inside the text,
// because the test for a CR looks one byte ahead. It scans from the start, which is affordable
// because Validate calls it only once it has found an error.
std::string Position(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    // A line ends in LF, CR LF or a CR alone, as the YAML parser counts lines too.
    if (text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n')) {
      ++line;
      column = 1;
    } else if ((At(text, i) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (10xxxxxx) are not counted, so a column is a number of
      // characters: after "é", two bytes long, the column is 2.
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

// Bytes that stand for themselves: printable ASCII, tab, line feed, carriage return.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7F; ++c) table[static_cast<size_t>(c)] = true;
  table['\t'] = table['\n'] = table['\r'] = true;
  return table;
}();

// Whether eight bytes are all printable ASCII or line feeds, tested on the word at once: most of
// a configuration is, so the byte-by-byte check runs only on the words that hold anything else.
bool PlainWord(const char* bytes) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  uint64_t w = 0;
  std::memcpy(&w, bytes, sizeof w);
  // Line feeds become '*': a line feed byte is zero after the xor, found exactly byte by byte,
  // and gets 0x20 set.
  const uint64_t lf = w ^ (kOnes * '\n');
  const uint64_t isLf = ~(((lf & kLow7) + kLow7) | lf | kLow7);
  w |= isLf >> 2;
  const uint64_t high = w & kHigh;                           // a byte from 0x80
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  const uint64_t del = w ^ (kOnes * 0x7F);
  const uint64_t isDel = (del - kOnes) & ~del & kHigh;  // a byte 0x7F
  return (high | control | isDel) == 0;
}

Result<void> Validate(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  while (i < n) {
    while (i + 8 <= n && PlainWord(t.data() + i)) i += 8;
    const size_t stop = std::min(n, i + 8);
    while (i < stop && kPlainAscii[At(t, i)]) ++i;
    if (i == stop) continue;
    uint8_t b0 = At(t, i);
    if (b0 < 0x80) {
      if (!IsAllowed(b0)) {
        std::string message = Position(t, i) + "control character U+00";
        base::AppendHex(message, b0, 2, base::kUpperHex);
        message.append(" is not allowed");
        return Fail(ErrorCode::kEncoding, std::move(message));
      }
      ++i;
      continue;
    }
    // utf8proc refuses overlong forms, surrogates and code points above U+10FFFF.
    utf8proc_int32_t c = -1;
    const utf8proc_ssize_t len =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data() + i),
                         static_cast<utf8proc_ssize_t>(n - i), &c);
    if (len <= 0) return Fail(ErrorCode::kEncoding, Position(t, i) + "invalid UTF-8");
    if (!IsAllowed(static_cast<char32_t>(c))) {
      return Fail(ErrorCode::kEncoding, Position(t, i) + "character not allowed in YAML");
    }
    i += static_cast<size_t>(len);
  }
  return {};
}

}  // namespace

Result<std::string_view> PrepareInput(std::string_view bytes, std::string& storage) {
  size_t bom = 0;
  Encoding enc = Detect(bytes, bom);
  std::string_view text;
  if (enc == Encoding::kUtf8) {
    text = bytes.substr(bom);
  } else {
    Result<std::string> decoded = DecodeWide(bytes.substr(bom), bom, enc);
    if (!decoded) return base::FailureOf(decoded);
    storage = std::move(*decoded);
    text = storage;
  }
  // A byte order mark may also start the text after decoding; the reader needs none.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (Result<void> valid = Validate(text); !valid) return base::FailureOf(valid);
  return text;
}

}  // namespace config
