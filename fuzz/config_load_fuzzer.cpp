// Feeds arbitrary bytes to the configuration reader, then looks up every leaf key and walks the
// values found, so that the reader, the tree and the look-up all see hostile input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

namespace {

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
  for (const config::Key& key : keys) {
    config::Value v = cfg.Lookup(key.Text());
    sum += Walk(v, 0);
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
  return sum == 0xFFFFFFFFFFFFull ? 1 : 0;
}
