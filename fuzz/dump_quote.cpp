// Arbitrary bytes as keys and values through the dump. The input is split at NUL bytes into
// alternating keys and values of a two-level map and a list; the first byte picks colour and
// nesting. Every quoted key must read back to the original bytes, and hold no raw control byte.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "dump/dump.hpp"
#include "dump/format.hpp"

namespace {

class NullSink : public dump::Sink {
 public:
  void Write(std::string_view bytes) override { size_ += bytes.size(); }
  size_t size_ = 0;
};

uint32_t Hex(std::string_view digits) {
  uint32_t value = 0;
  for (const char c : digits) {
    if (base::kLowerHex.find(c) == std::string_view::npos) std::abort();  // upper case or not hex
    value = (value << 4) | static_cast<uint32_t>(base::HexValue(c));
  }
  return value;
}

// Reads a quoted key back; aborts on anything the quoting must never produce.
std::string Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    const auto byte = static_cast<unsigned char>(quoted[i]);
    if (byte < 0x20 || byte == 0x7F || byte == '"') std::abort();
    if (byte != '\\') {
      out.push_back(quoted[i]);
      continue;
    }
    if (++i >= quoted.size()) std::abort();
    const std::string_view escapes = "\"\\abfnrtv";
    const std::string_view values = "\"\\\a\b\f\n\r\t\v";
    if (const size_t at = escapes.find(quoted[i]); at != std::string_view::npos) {
      out.push_back(values[at]);
      continue;
    }
    const size_t digits = quoted[i] == 'x' ? 2 : quoted[i] == 'u' ? 4 : quoted[i] == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= quoted.size()) std::abort();
    const uint32_t value = Hex(quoted.substr(i + 1, digits));
    if (digits == 2) {
      out.push_back(static_cast<char>(value));
    } else {
      if ((digits == 4) != (value <= 0xFFFF) || value > 0x10FFFF) std::abort();
      std::array<utf8proc_uint8_t, 4> bytes{};
      const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(value), bytes.data());
      out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(length));
    }
    i += digits;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = std::min(input.find('\0', start), input.size());
    parts.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  for (const std::string& part : parts) {
    if (Unquote(base::Quote(part)) != part) std::abort();
  }

  std::map<std::string, std::map<std::string, std::string>> table;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    table[(mode & 2) != 0 ? parts[i].substr(0, 1) : "r"][parts[i]] = parts[i + 1];
  }
  NullSink sink;
  dump::Settings settings;
  settings.colour = (mode & 1) != 0;
  settings.maxDepth = (mode >> 2) & 3;  // small limits reach the over-depth form
  dump::Dumper dumper(sink, settings);
  dumper.Dump(dump::SourceLocation::current(), table, parts);
  if (sink.size_ == 0) std::abort();
  return 0;
}
