// Dotted keys: a Key is one dotted key ("app1.rule"), a KeyPart one of its levels ("app1"), and
// Keys a list of leaf keys as GetSubKeys returns it.
//
//   config::Key("app1.tls.cert").GetKeyPartByLevel(0) == "app1"
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace config {

using KeyPart = std::string;

class Key {
 public:
  Key(std::string text);  // NOLINT(google-explicit-constructor): keys read as texts
  const std::string& Text() const { return text_; }

  // Calls fn once per level, split at every "." (empty levels stay: "a..b" has three levels and
  // "" has one); isFirst is true only for idx 0.
  void ForEach(const std::function<void(size_t idx, const KeyPart& part, bool isFirst)>& fn) const;

  // The level at position `level` (0 is the first); empty when there is no such level.
  KeyPart GetKeyPartByLevel(size_t level) const;

  friend bool operator==(const Key&, const Key&) = default;

 private:
  std::string text_;
};

class Keys {
 public:
  Keys() = default;
  explicit Keys(std::vector<Key> keys);

  // Calls fn once per key, in list order.
  void ForEach(const std::function<void(size_t idx, const Key& key)>& fn) const;

  size_t size() const { return List().size(); }
  bool empty() const { return List().empty(); }
  const Key& operator[](size_t i) const { return List()[i]; }
  void push_back(Key key);
  std::vector<Key>::const_iterator begin() const { return List().begin(); }
  std::vector<Key>::const_iterator end() const { return List().end(); }

 private:
  const std::vector<Key>& List() const;

  // Shared between copies, so that storing a list and returning it costs nothing; push_back
  // copies first when another Keys shares the list.
  std::shared_ptr<std::vector<Key>> keys_;
};

}  // namespace config
