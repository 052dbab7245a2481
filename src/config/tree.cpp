#include "config/tree.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace config {

const Entry* Tree::FindEntry(const Node& table, std::string_view key) const {
  const Entry* first = entries.data() + table.payload;
  const Entry* last = first + table.count;
  const Entry* it = std::lower_bound(
      first, last, key, [this](const Entry& e, std::string_view k) { return KeyOf(e) < k; });
  return it != last && KeyOf(*it) == key ? it : nullptr;
}

std::shared_ptr<Tree> Tree::Empty() {
  auto tree = std::make_shared<Tree>();
  tree->nodes.push_back(Node{Kind::kTable, 0, 0});
  tree->root = 0;
  return tree;
}

namespace {

// A list index written as a decimal integer with an optional sign.
bool ParseIndex(std::string_view text, size_t length, size_t& index) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  if (negative && value != 0) return false;
  if (value >= length) return false;
  index = static_cast<size_t>(value);
  return true;
}

class Searcher {
 public:
  Searcher(const Tree& tree, const std::vector<std::string_view>& levels)
      : tree_(tree), levels_(levels) {}

  int64_t Search(uint32_t node, size_t begin) {
    size_t remaining = levels_.size() - begin;
    if (remaining == 0) return node;
    const Node& n = tree_.nodes[node];
    if (n.kind != Kind::kTable && n.kind != Kind::kList) return -1;
    for (size_t count = remaining; count >= 1; --count) {
      candidate_.clear();
      for (size_t i = 0; i < count; ++i) {
        if (i) candidate_.push_back('.');
        candidate_.append(levels_[begin + i]);
      }
      int64_t child = -1;
      if (n.kind == Kind::kTable) {
        if (const Entry* e = tree_.FindEntry(n, candidate_)) child = e->value;
      } else {
        size_t index = 0;
        if (ParseIndex(candidate_, n.count, index)) child = tree_.items[n.payload + index];
      }
      if (child < 0) continue;
      const Node& c = tree_.nodes[static_cast<size_t>(child)];
      if (count == remaining) {
        if (c.kind != Kind::kNone) return child;
      } else if (c.kind == Kind::kTable || c.kind == Kind::kList) {
        int64_t found = Search(static_cast<uint32_t>(child), begin + count);
        if (found >= 0) return found;
      }
    }
    return -1;
  }

 private:
  const Tree& tree_;
  const std::vector<std::string_view>& levels_;
  std::string candidate_;
};

class LeafCollector {
 public:
  explicit LeafCollector(const Tree& tree) : tree_(tree) {}

  void Walk(uint32_t table, bool top) {
    const Node& n = tree_.nodes[table];
    for (uint32_t i = 0; i < n.count; ++i) {
      const Entry& e = tree_.entries[n.payload + i];
      std::string_view key = tree_.KeyOf(e);
      if (key.find('.') != std::string_view::npos) sawDot_ = true;
      size_t mark = path_.size();
      if (!top) path_.push_back('.');
      path_.append(key);
      if (tree_.nodes[e.value].kind == Kind::kTable) {
        Walk(e.value, false);
      } else {
        keys_.push_back(path_);
      }
      path_.resize(mark);
    }
  }

  Keys Finish() {
    std::vector<Key> result;
    result.reserve(keys_.size());
    if (!sawDot_) {
      for (auto& k : keys_) result.emplace_back(std::move(k));
      return Keys(std::move(result));
    }
    // A key written with a dot can spell the same path as a nested one; list it once.
    std::unordered_set<std::string_view> seen;
    for (const auto& k : keys_) {
      if (seen.insert(k).second) result.emplace_back(k);
    }
    return Keys(std::move(result));
  }

 private:
  const Tree& tree_;
  std::string path_;
  std::vector<std::string> keys_;
  bool sawDot_ = false;
};

}  // namespace

int64_t LookupNode(const Tree& tree, uint32_t node, const std::vector<std::string_view>& levels) {
  return Searcher(tree, levels).Search(node, 0);
}

Keys LeafKeysOf(const Tree& tree, uint32_t node) {
  LeafCollector collector(tree);
  if (tree.nodes[node].kind == Kind::kTable) collector.Walk(node, true);
  return collector.Finish();
}

}  // namespace config
