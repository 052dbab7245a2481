/*
 * Reads a tree through handles made of a shared tree pointer and a node index. Each accessor
 * checks the kind before it touches the node, which also covers a default Value: it has no tree
 * and reports kNone. The node's payload is then read as that kind requires, as raw bits or as an
 * index into another of the tree's arrays.
 */
#include "config/value.hpp"

#include <bit>

#include "config/tree.hpp"

namespace config {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNone:
      return "none";
    case Kind::kText:
      return "text";
    case Kind::kInteger:
      return "integer";
    case Kind::kUnsigned:
      return "unsigned integer";
    case Kind::kFloat:
      return "float";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kTime:
      return "point in time";
    case Kind::kList:
      return "list";
    case Kind::kTable:
      return "table";
  }
  return "none";
}

Kind Value::kind() const { return tree_ ? tree_->nodes[node_].kind : Kind::kNone; }

// The view does not keep the tree alive; some Value must do so while it is in use.
std::string_view Value::AsText() const {
  if (kind() != Kind::kText) return {};
  return tree_->TextOf(tree_->nodes[node_]);
}

int64_t Value::AsInteger() const {
  // Nothing is converted between number kinds: a kUnsigned node gives 0 here, even when its value
  // would fit.
  return kind() == Kind::kInteger ? static_cast<int64_t>(tree_->nodes[node_].payload) : 0;
}

uint64_t Value::AsUnsigned() const {
  return kind() == Kind::kUnsigned ? tree_->nodes[node_].payload : 0;
}

double Value::AsFloat() const {
  return kind() == Kind::kFloat ? std::bit_cast<double>(tree_->nodes[node_].payload) : 0.0;
}

bool Value::AsBoolean() const {
  return kind() == Kind::kBoolean && tree_->nodes[node_].payload != 0;
}

Time Value::AsTime() const {
  return kind() == Kind::kTime ? tree_->times[tree_->nodes[node_].payload] : Time{};
}

size_t Value::size() const {
  Kind k = kind();
  return k == Kind::kList || k == Kind::kTable ? tree_->nodes[node_].count : 0;
}

// A list's items are contiguous from its payload: with payload 10, element 2 is items[12]. The
// child handle shares the tree, so it may outlive this one.
Value Value::At(size_t i) const {
  if (kind() != Kind::kList || i >= size()) return {};
  return {tree_, tree_->items[tree_->nodes[node_].payload + i]};
}

std::string_view Value::KeyAt(size_t i) const {
  if (kind() != Kind::kTable || i >= size()) return {};
  return tree_->KeyOf(tree_->entries[tree_->nodes[node_].payload + i]);
}

Value Value::ValueAt(size_t i) const {
  if (kind() != Kind::kTable || i >= size()) return {};
  return {tree_, tree_->entries[tree_->nodes[node_].payload + i].value};
}

Value Value::Find(std::string_view key) const {
  if (kind() != Kind::kTable) return {};
  const Entry* entry = tree_->FindEntry(tree_->nodes[node_], key);
  return entry ? Value(tree_, entry->value) : Value();
}

}  // namespace config
