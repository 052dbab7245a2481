#include "config/tree.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>
#include <vector>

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

// The look-up of one folded dotted key. A candidate of n levels is the key's text from the start
// of its first level to the end of its last, so candidates are views into the key, never built.
// A table is asked only for the candidates it can hold: those that some key of the table begins
// with, level by level, so a table without dotted keys costs two binary searches per level. Once
// a search can branch (a table holds several candidates), the (node, level) pairs that led
// nowhere are remembered, so that nodes shared through aliases are not searched again.
class Searcher {
 public:
  explicit Searcher(const Tree& tree, std::string_view key) : tree_(tree), key_(key) {
    size_t start = 0;
    while (true) {
      starts_.push_back(start);
      size_t dot = key.find('.', start);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    starts_.push_back(key.size() + 1);  // one past the end of the last level, as if a dot followed
  }

  int64_t Search(uint32_t node, size_t begin) {
    const size_t levels = starts_.size() - 1;
    if (begin == levels) return node;
    const Node& n = tree_.nodes[node];
    if (n.kind != Kind::kTable && n.kind != Kind::kList) return -1;
    const uint64_t memoKey = (uint64_t{node} << 32) | begin;
    if (branched_ && failed_.count(memoKey)) return -1;

    // The candidates this node holds, shortest first: (levels taken, child).
    const size_t base = matches_.size();
    if (n.kind == Kind::kList) {
      // An index has no dot, so only the candidate of one level can name an element.
      size_t index = 0;
      if (ParseIndex(Candidate(begin, 1), n.count, index)) {
        matches_.emplace_back(1, tree_.items[n.payload + index]);
      }
    } else {
      CollectTableMatches(n, begin);
    }
    if (matches_.size() - base > 1) branched_ = true;

    int64_t found = -1;
    for (size_t i = matches_.size(); found < 0 && i > base; --i) {
      const auto [count, child] = matches_[i - 1];
      const Node& c = tree_.nodes[child];
      if (begin + count == levels) {
        if (c.kind != Kind::kNone) found = child;
      } else if (c.kind == Kind::kTable || c.kind == Kind::kList) {
        found = Search(child, begin + count);
      }
    }
    matches_.resize(base);
    if (found < 0 && branched_) failed_.insert(memoKey);
    return found;
  }

 private:
  std::string_view Candidate(size_t begin, size_t count) const {
    return key_.substr(starts_[begin], starts_[begin + count] - 1 - starts_[begin]);
  }

  // Narrows the table's entries, level by level, to those whose key begins with the candidate
  // of that many levels; an entry equal to the candidate is the first of its range. Every entry
  // left shares the previous candidate, so comparisons start after it, and a long written key
  // costs its length once, not once per level.
  void CollectTableMatches(const Node& table, size_t begin) {
    const size_t levels = starts_.size() - 1;
    const Entry* first = tree_.entries.data() + table.payload;
    const Entry* last = first + table.count;
    size_t shared = 0;
    for (size_t count = 1; begin + count <= levels && first != last; ++count) {
      const std::string_view candidate = Candidate(begin, count);
      const std::string_view rest = candidate.substr(shared);
      first =
          std::lower_bound(first, last, rest, [this, shared](const Entry& e, std::string_view k) {
            return tree_.KeyOf(e).substr(shared) < k;
          });
      last = std::partition_point(first, last, [this, shared, rest](const Entry& e) {
        return tree_.KeyOf(e).substr(shared, rest.size()) == rest;
      });
      if (first == last) return;
      if (tree_.KeyOf(*first).size() == candidate.size()) {
        matches_.emplace_back(count, first->value);
        ++first;  // the longer candidates continue with a dot after this one
      }
      shared = candidate.size();
    }
  }

  const Tree& tree_;
  std::string_view key_;
  std::vector<size_t> starts_;  // where each level begins; last: past the key, plus one
  std::vector<std::pair<size_t, uint32_t>> matches_;  // a stack: each search's own at its top
  std::unordered_set<uint64_t> failed_;
  bool branched_ = false;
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

int64_t LookupNode(const Tree& tree, uint32_t node, std::string_view key) {
  return Searcher(tree, key).Search(node, 0);
}

Keys LeafKeysOf(const Tree& tree, uint32_t node) {
  LeafCollector collector(tree);
  if (tree.nodes[node].kind == Kind::kTable) collector.Walk(node, true);
  return collector.Finish();
}

}  // namespace config
