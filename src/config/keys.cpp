#include "config/keys.hpp"

#include <string_view>

namespace config {

Key::Key(std::string text) : text_(std::move(text)) {}

void Key::ForEach(
    const std::function<void(size_t idx, const KeyPart& part, bool isFirst)>& fn) const {
  size_t idx = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text_.find('.', start);
    KeyPart part = text_.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    fn(idx, part, idx == 0);
    if (dot == std::string::npos) break;
    start = dot + 1;
    ++idx;
  }
}

KeyPart Key::GetKeyPartByLevel(size_t level) const {
  size_t start = 0;
  for (size_t i = 0; i < level; ++i) {
    size_t dot = text_.find('.', start);
    if (dot == std::string::npos) return {};
    start = dot + 1;
  }
  size_t dot = text_.find('.', start);
  return text_.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
}

void Keys::ForEach(const std::function<void(size_t idx, const Key& key)>& fn) const {
  for (size_t i = 0; i < keys_.size(); ++i) fn(i, keys_[i]);
}

}  // namespace config
