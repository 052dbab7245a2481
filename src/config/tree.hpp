// The store's tree: every node of one configuration in flat arrays, so that a value costs 16
// bytes and a table entry 12, and texts live in one arena. Built once by the YAML reader, then
// only read; shared by every Value handed out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/keys.hpp"
#include "config/value.hpp"

namespace config {

struct Node {
  Kind kind = Kind::kNone;
  // Text: byte length. List, table: number of items or entries.
  uint32_t count = 0;
  // Text: arena offset. List: first index into items. Table: first index into entries.
  // Integer, unsigned, boolean: the value. Float: the bits. Time: index into times.
  uint64_t payload = 0;
};

struct Entry {
  uint32_t keyOffset = 0;
  uint32_t keyLength = 0;
  uint32_t value = 0;
};

class Tree {
 public:
  std::vector<Node> nodes;
  std::vector<Entry> entries;   // each table's entries contiguous, ordered by key bytes
  std::vector<uint32_t> items;  // each list's elements contiguous
  std::vector<Time> times;
  std::string arena;
  uint32_t root = 0;  // always a table

  std::string_view TextOf(const Node& node) const {
    return std::string_view(arena).substr(node.payload, node.count);
  }
  std::string_view KeyOf(const Entry& entry) const {
    return std::string_view(arena).substr(entry.keyOffset, entry.keyLength);
  }
  // The entry of table `table` under exactly `key`, or nullptr.
  const Entry* FindEntry(const Node& table, std::string_view key) const;

  // While the tree is built: a text added to the arena (its offset), a node added (its index).
  uint32_t AppendText(std::string_view text) {
    auto offset = static_cast<uint32_t>(arena.size());
    arena.append(text);
    return offset;
  }
  uint32_t AddNode(const Node& node) {
    nodes.push_back(node);
    return static_cast<uint32_t>(nodes.size() - 1);
  }

  // A tree holding only an empty root table.
  static std::shared_ptr<Tree> Empty();

  static Value MakeValue(std::shared_ptr<const Tree> tree, uint32_t node) {
    return {std::move(tree), node};
  }
  static uint32_t NodeOf(const Value& value) { return value.node_; }
  static const Tree* TreeOf(const Value& value) { return value.tree_.get(); }
};

// The look-up of a dotted key below `node` (already folded; its levels are the pieces between
// the dots): the longest written key first, falling back level by level; list elements by number;
// none reads as not found. Returns the node index, or -1 when nothing is found.
int64_t LookupNode(const Tree& tree, uint32_t node, std::string_view key);

// Every leaf key below table `node`, each once.
Keys LeafKeysOf(const Tree& tree, uint32_t node);

}  // namespace config
