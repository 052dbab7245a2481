// Feeds arbitrary bytes to the configuration reader, then looks up every leaf key and walks the
// values found, and dumps the texts found as a router table, so that the reader, the tree, the
// look-up and the dump all see hostile input. Every scalar's text is checked against its source
// too, without a second parser (CheckScalar).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.hpp"
#include "config/input.hpp"
#include "config/yaml_events.hpp"
#include "dump/dump.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3Fu);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The bytes of `s` that are not white space, '' read as one quote when `quoted`.
std::string Visible(std::string_view s, bool quoted) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsWhite(s[i])) continue;
    out.push_back(s[i]);
    if (quoted && s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ++i;
  }
  return out;
}

// The bytes of a double-quoted source that stand for themselves (not white space, not part of
// an escape), and the number of escapes that may stand for a NUL.
std::string Literal(std::string_view s, size_t& nulEscapes) {
  std::string out;
  nulEscapes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      if (!IsWhite(s[i])) out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) break;
    const size_t digits = s[i] == 'x' ? 2 : s[i] == 'u' ? 4 : s[i] == 'U' ? 8 : 0;
    const std::string_view hex = s.substr(i + 1, digits);
    if (s[i] == '0' || (digits && hex.find_first_not_of('0') == std::string_view::npos)) {
      ++nulEscapes;
    }
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    i += digits;
  }
  return out;
}

bool IsSubsequence(std::string_view part, std::string_view whole) {
  size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

// What a scalar's text must keep of its source, whatever the folding, the indentation and the
// escapes: every byte that is not white space, in order, and no NUL but the escaped ones; a
// source with nothing to fold or unescape is the text itself.
void CheckScalar(const config::Event& e) {
  const std::string_view text = e.text;
  const std::string_view source = e.source;
  Check(ValidUtf8(text));
  const bool folds = source.find_first_of("\n\r") != std::string_view::npos;
  size_t nulEscapes = 0;
  switch (e.style) {
    case config::Style::kDoubleQuoted: {
      const std::string literal = Literal(source, nulEscapes);
      Check(IsSubsequence(literal, text));
      if (!folds && source.find('\\') == std::string_view::npos) Check(text == source);
      break;
    }
    case config::Style::kSingleQuoted:
      Check(Visible(text, false) == Visible(source, true));
      if (!folds && source.find('\'') == std::string_view::npos) Check(text == source);
      break;
    case config::Style::kPlain:
      Check(Visible(text, false) == Visible(source, false));
      if (!folds) Check(text == source);
      break;
    default:
      Check(Visible(text, false) == Visible(source, false));
      break;
  }
  size_t nuls = 0;
  for (char c : text) nuls += c == '\0';
  Check(nuls <= nulEscapes);
}

void CheckScalars(std::string_view bytes) {
  std::string storage;
  config::Result<std::string_view> text = config::PrepareInput(bytes, storage);
  if (!text) return;
  config::Result<config::EventStream> events = config::EventStream::Open(*text);
  if (!events) return;
  while (true) {
    config::Result<const config::Event*> event = events->Next();
    // The library made a block scalar, so its header is in the source.
    if (!event) Check(event.Error().message.find("header of a block") == std::string::npos);
    if (!event || !*event) return;
    if ((*event)->kind == config::EventKind::kScalar) CheckScalar(**event);
  }
}

class CountingSink final : public dump::Sink {
 public:
  void Write(std::string_view bytes) override { bytes_ += bytes.size(); }
  size_t bytes_ = 0;
};

size_t Walk(const config::Value& value, int depth) {
  size_t seen = 1;
  if (depth > 2000) return seen;
  switch (value.kind()) {
    case config::Kind::kList:
      for (size_t i = 0; i < value.size(); ++i) seen += Walk(value.At(i), depth + 1);
      break;
    case config::Kind::kTable:
      for (size_t i = 0; i < value.size(); ++i) {
        seen += value.KeyAt(i).size() + Walk(value.ValueAt(i), depth + 1);
      }
      break;
    case config::Kind::kText:
      seen += value.AsText().size();
      break;
    default:
      break;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckScalars(bytes);
  config::Config cfg;
  auto error = cfg.LoadBytes(bytes);
  if (error) {
    if (error->message.empty()) __builtin_trap();
    return 0;
  }
  config::Keys keys = cfg.LeafKeys();
  size_t sum = 0;
  // Router-table shape: first level -> every later level -> the leaf's text.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> table;
  for (const config::Key& key : keys) {
    config::Value v = cfg.Lookup(key.Text());
    sum += Walk(v, 0);
    auto& row = table[key.GetKeyPartByLevel(0)];
    if (v.kind() == config::Kind::kText) {
      key.ForEach([&](size_t, const config::KeyPart& part, bool isFirst) {
        if (!isFirst) row[part] = std::string(v.AsText());
      });
    }
    key.ForEach([&sum](size_t, const config::KeyPart& part, bool) { sum += part.size(); });
  }
  // Tables found again by their own keys.
  for (size_t i = 0; i < keys.size() && i < 64; ++i) {
    std::string prefix = keys[i].GetKeyPartByLevel(0);
    config::Value top = cfg.Lookup(prefix);
    if (top.kind() == config::Kind::kTable) {
      auto [first, sub] = cfg.GetSubKeys(prefix);
      sum += sub.size() + first.size();
    }
  }
  CountingSink sink;
  dump::Settings settings;
  settings.colour = (size & 1) != 0;
  dump::Dumper dumper(sink, settings);
  dumper.Dump(dump::SourceLocation::current(), table);
  sum += sink.bytes_;
  return sum == 0xFFFFFFFFFFFFull ? 1 : 0;
}
