// Feeds arbitrary bytes to the configuration reader, then looks up every leaf key and walks the
// values found, and dumps the texts found as a router table, so that the reader, the tree, the
// look-up and the dump all see hostile input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.hpp"
#include "dump/dump.hpp"

namespace {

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
  config::Config cfg;
  auto error = cfg.LoadBytes(std::string_view(reinterpret_cast<const char*>(data), size));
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
