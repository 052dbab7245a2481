#include "config/scalar_text.hpp"

#include <algorithm>
#include <cstdint>

namespace config {

namespace {

bool IsBreak(char c) { return c == '\n' || c == '\r'; }
bool IsWhite(char c) { return c == ' ' || c == '\t'; }

// Steps over the line break at `i`: CR LF is one break.
void SkipBreak(std::string_view s, size_t& i) {
  if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
  ++i;
}

// Steps over the line break at `i`, then over the lines that hold only white space and the
// indentation of the next line; the number of those empty lines.
size_t SkipFold(std::string_view s, size_t& i) {
  SkipBreak(s, i);
  size_t emptyLines = 0;
  while (true) {
    while (i < s.size() && IsWhite(s[i])) ++i;
    if (i >= s.size() || !IsBreak(s[i])) return emptyLines;
    SkipBreak(s, i);
    ++emptyLines;
  }
}

// A folded line break: a space for a single break, else one newline per empty line.
void AppendFold(std::string& out, size_t emptyLines) {
  if (emptyLines == 0) {
    out.push_back(' ');
  } else {
    out.append(emptyLines, '\n');
  }
}

// Folding shared by plain and single-quoted scalars; `quoted` makes '' one quote.
std::string UnfoldFlow(std::string_view raw, bool quoted) {
  std::string out;
  out.reserve(raw.size());
  std::string_view pendingSpace;  // blanks not yet known to be inside the line
  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    const char c = raw[i];
    if (IsWhite(c)) {
      const size_t start = i;
      while (i < n && IsWhite(raw[i])) ++i;
      pendingSpace = raw.substr(start, i - start);
      continue;
    }
    if (IsBreak(c)) {
      pendingSpace = {};
      AppendFold(out, SkipFold(raw, i));
      continue;
    }
    out.append(pendingSpace);
    pendingSpace = {};
    out.push_back(c);
    i += quoted && c == '\'' && i + 1 < n && raw[i + 1] == '\'' ? size_t{2} : size_t{1};
  }
  out.append(pendingSpace);
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads `digits` hex digits at `i`.
bool ReadHex(std::string_view s, size_t& i, size_t digits, uint32_t& value) {
  if (s.size() - i < digits) return false;
  value = 0;
  for (size_t k = 0; k < digits; ++k, ++i) {
    const char c = s[i];
    uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | d;
  }
  return true;
}

bool IsHighSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLowSurrogate(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// Decodes the escape whose backslash is at `i`, which is not a line break, and steps past it.
bool AppendEscape(std::string_view s, size_t& i, std::string& out) {
  ++i;
  if (i >= s.size()) return false;
  const char c = s[i++];
  uint32_t cp = 0;
  switch (c) {
    case '0':
      out.push_back('\0');
      return true;
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 't':
    case '\t':
      out.push_back('\t');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 'e':
      out.push_back('\x1B');
      return true;
    case ' ':
    case '"':
    case '/':
    case '\\':
      out.push_back(c);
      return true;
    case 'N':
      AppendUtf8(out, 0x85);
      return true;
    case '_':
      AppendUtf8(out, 0xA0);
      return true;
    case 'L':
      AppendUtf8(out, 0x2028);
      return true;
    case 'P':
      AppendUtf8(out, 0x2029);
      return true;
    case 'x':
      if (!ReadHex(s, i, 2, cp)) return false;
      break;
    case 'u':
      if (!ReadHex(s, i, 4, cp)) return false;
      if (IsHighSurrogate(cp)) {
        uint32_t low = 0;
        if (s.size() - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
        i += 2;
        if (!ReadHex(s, i, 4, low) || !IsLowSurrogate(low)) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      break;
    case 'U':
      if (!ReadHex(s, i, 8, cp)) return false;
      break;
    default:
      return false;
  }
  if (cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) return false;
  AppendUtf8(out, cp);
  return true;
}

struct Line {
  std::string_view text;  // without its line break
  size_t spaces = 0;      // leading spaces
};

// The next line of `s` at `i`, stepping past its break.
Line NextLine(std::string_view s, size_t& i) {
  Line line;
  const size_t start = i;
  while (i < s.size() && !IsBreak(s[i])) ++i;
  line.text = s.substr(start, i - start);
  line.spaces = std::min(line.text.find_first_not_of(' '), line.text.size());
  if (i < s.size()) SkipBreak(s, i);
  return line;
}

}  // namespace

std::string UnfoldSingleQuoted(std::string_view raw) { return UnfoldFlow(raw, true); }

std::string UnfoldPlain(std::string_view raw) { return UnfoldFlow(raw, false); }

bool UnescapeDoubleQuoted(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  std::string_view pendingSpace;  // blanks written in the source, gone if a fold follows
  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    const char c = raw[i];
    if (IsWhite(c)) {
      const size_t start = i;
      while (i < n && IsWhite(raw[i])) ++i;
      pendingSpace = raw.substr(start, i - start);
      continue;
    }
    if (IsBreak(c)) {
      pendingSpace = {};
      AppendFold(out, SkipFold(raw, i));
      continue;
    }
    out.append(pendingSpace);
    pendingSpace = {};
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < n && IsBreak(raw[i + 1])) {
      // An escaped break joins the lines; the empty lines after it still count.
      ++i;
      out.append(SkipFold(raw, i), '\n');
      continue;
    }
    if (!AppendEscape(raw, i, out)) return false;
  }
  out.append(pendingSpace);
  return true;
}

bool ReadBlockHeader(std::string_view text, BlockHeader& out) {
  out = BlockHeader{};
  if (text.empty() || (text[0] != '|' && text[0] != '>')) return false;
  out.folded = text[0] == '>';
  for (size_t i = 1; i < text.size() && i < 3; ++i) {
    const char c = text[i];
    if ((c == '-' || c == '+') && out.chomping == 0) {
      out.chomping = c;
    } else if (c >= '1' && c <= '9' && out.indent == 0) {
      out.indent = c - '0';
    } else {
      break;
    }
  }
  return true;
}

std::string BlockText(std::string_view lines, const BlockHeader& header, int parentIndent) {
  size_t indent = 0;
  if (header.indent > 0) {
    indent = static_cast<size_t>(std::max(parentIndent + header.indent, 0));
  } else {
    // Detected from the first line that holds more than spaces; when none does, every line is
    // empty.
    for (size_t i = 0; i < lines.size();) {
      const Line line = NextLine(lines, i);
      indent = std::max(indent, line.spaces);
      if (line.spaces < line.text.size()) {
        indent = line.spaces;
        break;
      }
    }
  }
  std::string out;
  out.reserve(lines.size());
  bool haveContent = false;
  bool lastSpaced = false;  // the last content line starts with white space
  size_t emptyLines = 0;    // empty lines since the last content line
  for (size_t i = 0; i < lines.size();) {
    const Line line = NextLine(lines, i);
    const std::string_view text = line.text.substr(std::min(line.spaces, indent));
    if (text.empty()) {
      ++emptyLines;
      continue;
    }
    const bool spaced = IsWhite(text[0]);
    if (!haveContent) {
      out.append(emptyLines, '\n');
    } else if (header.folded && !spaced && !lastSpaced) {
      AppendFold(out, emptyLines);
    } else {
      out.append(emptyLines + 1, '\n');
    }
    out.append(text);
    haveContent = true;
    lastSpaced = spaced;
    emptyLines = 0;
  }
  if (header.chomping == '+') {
    if (haveContent) out.push_back('\n');
    out.append(emptyLines, '\n');
  } else if (header.chomping == 0 && haveContent) {
    out.push_back('\n');
  }
  return out;
}

}  // namespace config
