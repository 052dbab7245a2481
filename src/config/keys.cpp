/*
 * Splits dotted keys into levels and keeps lists of keys that are cheap to copy. Copies of a Keys
 * share one vector until push_back is called on one of them, which then gets its own; a Keys that
 * was never filled has no vector and reads as empty.
 */
#include "config/keys.hpp"

#include <utility>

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
    // Tested after the call, so the text behind the last dot is passed on even when empty: "a."
    // gives "a" and "".
    if (dot == std::string::npos) break;
    start = dot + 1;
    ++idx;
  }
}

KeyPart Key::GetKeyPartByLevel(size_t level) const {
  size_t start = 0;
  for (size_t i = 0; i < level; ++i) {
    size_t dot = text_.find('.', start);
    // A missing level and an empty one look the same to the caller.
    if (dot == std::string::npos) return {};
    start = dot + 1;
  }
  size_t dot = text_.find('.', start);
  return text_.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
}

Keys::Keys(std::vector<Key> keys) : keys_(std::make_shared<std::vector<Key>>(std::move(keys))) {}

const std::vector<Key>& Keys::List() const {
  static const std::vector<Key> kEmpty;
  return keys_ ? *keys_ : kEmpty;
}

void Keys::push_back(Key key) {
  if (!keys_) {
    keys_ = std::make_shared<std::vector<Key>>();
  } else if (keys_.use_count() > 1) {
    // Copies the list first, so that the other holders do not see the new key.
    keys_ = std::make_shared<std::vector<Key>>(*keys_);
  }
  keys_->push_back(std::move(key));
}

void Keys::ForEach(const std::function<void(size_t idx, const Key& key)>& fn) const {
  const std::vector<Key>& list = List();
  for (size_t i = 0; i < list.size(); ++i) fn(i, list[i]);
}

}  // namespace config
