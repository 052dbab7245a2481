#include "config/tree_builder.hpp"

#include <algorithm>
#include <utility>

#include "base/quote.hpp"
#include "config/fold.hpp"
#include "config/scalar.hpp"

namespace config {

TreeBuilder::TreeBuilder(size_t inputBytes, const ReaderLimits& limits)
    : limits_(limits), tree_(std::make_shared<Tree>()) {
  // Generous reservations cost address space only: pages never touched are never resident.
  tree_->arena.reserve(inputBytes + 64);
  tree_->nodes.reserve(inputBytes / 8 + 16);
  tree_->entries.reserve(inputBytes / 16 + 16);
}

// A null root leaves haveRoot_ false and so ends up with the same empty table as an empty
// document. The move leaves tree_ null, so nothing may be added afterwards.
std::shared_ptr<Tree> TreeBuilder::Finish() {
  if (!haveRoot_) tree_->root = tree_->AddNode(Node{Kind::kTable, 0, 0});
  FoldTreeKeys(*tree_);
  return std::move(tree_);
}

namespace {

// A failure without a position, placed at the event.
[[gnu::noinline]] base::Failure<Error> At(const Event& event, const Error& error) {
  return FailAt(event.line, event.column, error.code, error.message);
}

[[gnu::noinline]] base::Failure<Error> RootNotMapping(const Event& event) {
  return FailAt(event.line, event.column, ErrorCode::kRootNotMapping,
                "the document root is not a mapping");
}

[[gnu::noinline]] base::Failure<Error> CollectionKey(const Event& event) {
  return FailAt(event.line, event.column, ErrorCode::kCollectionKey,
                "a mapping or sequence cannot be a key");
}

// The key an event writes, resolved to `scalar`, its text at `offset` in the arena.
KeyInfo MakeKey(const Event& event, const Scalar& scalar, uint32_t offset, uint32_t length) {
  KeyInfo key;
  key.scalar = scalar;
  key.line = event.line;
  key.column = event.column;
  key.offset = offset;
  key.length = length;
  return key;
}

}  // namespace

base::Failure<Error> TreeBuilder::TooManyValues(const Event& event) const {
  return FailAt(
      event.line, event.column, ErrorCode::kTooManyValues,
      "more than " + std::to_string(limits_.maxNodes) + " values after expanding aliases");
}

base::Failure<Error> TreeBuilder::TooDeep(const Event& event) const {
  return FailAt(event.line, event.column, ErrorCode::kTooDeep,
                "nesting deeper than " + std::to_string(limits_.maxDepth) + " levels");
}

// The payload's meaning depends on the kind: an arena offset for text, with its byte length in
// count, an index into times for a time, and the value's raw bits for the rest.
uint32_t TreeBuilder::AddScalarNode(const Scalar& s, std::string_view text) {
  Node node;
  node.kind = s.kind;
  switch (s.kind) {
    case Kind::kText:
      node.payload = tree_->AppendText(text);
      node.count = static_cast<uint32_t>(text.size());
      break;
    case Kind::kTime:
      node.payload = tree_->times.size();
      tree_->times.push_back(s.time);
      break;
    default:
      node.payload = s.bits;
      break;
  }
  return tree_->AddNode(node);
}

Result<void> TreeBuilder::OnScalar(const Event& event) {
  if (!Count(1)) return TooManyValues(event);
  Result<Resolved> resolved = Resolve(event.tag, event.style, event.text, decoded_);
  if (!resolved) return At(event, resolved.Error());
  const Scalar& scalar = resolved->scalar;
  const std::string_view text = resolved->text;

  if (frames_.empty()) {
    if (sawRoot_) return {};
    sawRoot_ = true;
    if (scalar.kind != Kind::kNone) {
      return RootNotMapping(event);
    }
    return {};
  }
  Frame& parent = frames_.back();
  if (parent.mapping && !parent.haveKey) {
    KeyInfo& key = parent.key;
    key = MakeKey(event, scalar, tree_->AppendText(text), static_cast<uint32_t>(text.size()));
    key.merge = resolved->merge;
    parent.haveKey = true;
    if (!event.anchor.empty()) {
      Anchor a;
      a.node = AddScalarNode(scalar, text);
      a.offset = key.offset;
      a.length = key.length;
      anchors_[std::string(event.anchor)] = a;
    }
    return {};
  }
  const uint32_t node = AddScalarNode(scalar, text);
  if (!event.anchor.empty()) {
    Anchor a;
    a.node = node;
    // A key named by the alias is the text as written; a text value has it in its node already.
    a.offset = scalar.kind == Kind::kText ? static_cast<uint32_t>(tree_->nodes[node].payload)
                                          : tree_->AppendText(event.text);
    a.length = static_cast<uint32_t>(scalar.kind == Kind::kText ? text.size() : event.text.size());
    anchors_[std::string(event.anchor)] = a;
  }
  Deliver(node, 1, 0);
  return {};
}

Result<void> TreeBuilder::OnAlias(const Event& event) {
  const std::string name(event.anchor);
  if (const auto open = openAnchors_.find(name); open != openAnchors_.end() && open->second > 0) {
    return FailAt(event.line, event.column, ErrorCode::kRecursiveAlias,
                  "alias *" + name + " refers to a node that contains it");
  }
  auto it = anchors_.find(name);
  if (it == anchors_.end()) {
    return FailAt(event.line, event.column, ErrorCode::kUnknownAnchor,
                  "unknown anchor " + base::Quote(name));
  }
  const Anchor a = it->second;
  if (!Count(a.expanded)) return TooManyValues(event);
  if (frames_.empty()) {
    sawRoot_ = true;
    return RootNotMapping(event);
  }
  if (frames_.size() + a.height > limits_.maxDepth) {
    return TooDeep(event);
  }
  Frame& parent = frames_.back();
  if (parent.mapping && !parent.haveKey) {
    const Node& target = tree_->nodes[a.node];
    if (target.kind == Kind::kTable || target.kind == Kind::kList) {
      return CollectionKey(event);
    }
    Scalar scalar;
    scalar.kind = target.kind;
    scalar.bits = target.payload;
    if (target.kind == Kind::kTime) scalar.time = tree_->times[target.payload];
    parent.key = MakeKey(event, scalar, a.offset, a.length);
    parent.haveKey = true;
    return {};
  }
  Deliver(a.node, a.expanded, a.height);
  return {};
}

Result<void> TreeBuilder::OnStart(const Event& event, bool mapping) {
  if (!Count(1)) return TooManyValues(event);
  if (frames_.empty()) {
    if (sawRoot_) return {};
    sawRoot_ = true;
    if (!mapping) {
      return RootNotMapping(event);
    }
  } else if (frames_.back().mapping && !frames_.back().haveKey) {
    return CollectionKey(event);
  }
  if (frames_.size() >= limits_.maxDepth) {
    return TooDeep(event);
  }
  Frame frame;
  frame.mapping = mapping;
  frame.root = frames_.empty();
  frame.start = mapping ? entries_.size() : items_.size();
  frame.anchor = std::string(event.anchor);
  if (!frame.anchor.empty()) ++openAnchors_[frame.anchor];
  frame.line = event.line;
  frame.column = event.column;
  frames_.push_back(std::move(frame));
  return {};
}

Result<void> TreeBuilder::OnEnd() {
  if (frames_.empty()) return {};
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  uint32_t node = 0;
  if (frame.mapping) {
    const std::span<const PendingEntry> pending(entries_.data() + frame.start,
                                                entries_.size() - frame.start);
    Result<uint32_t> table =
        mappings_.Complete(*tree_, pending, frame.root, frame.line, frame.column);
    if (!table) return base::FailureOf(table);
    node = *table;
    entries_.resize(frame.start);
  } else {
    const Node list{Kind::kList, static_cast<uint32_t>(items_.size() - frame.start),
                    tree_->items.size()};
    tree_->items.insert(tree_->items.end(), items_.begin() + static_cast<ptrdiff_t>(frame.start),
                        items_.end());
    items_.resize(frame.start);
    node = tree_->AddNode(list);
  }
  if (!frame.anchor.empty()) {
    --openAnchors_[frame.anchor];
    anchors_[frame.anchor] = Anchor{node, frame.expanded, frame.height, 0, 0};
  }
  if (frames_.empty()) {
    tree_->root = node;
    haveRoot_ = true;
    return {};
  }
  Deliver(node, frame.expanded, frame.height);
  return {};
}

// Needs an open frame and, in a mapping, a waiting key. A scalar's height of 0 leaves the parent
// at 1, while a child of height 2 raises it to 3. Clearing haveKey makes the next node a key.
void TreeBuilder::Deliver(uint32_t node, uint64_t expanded, uint32_t height) {
  Frame& parent = frames_.back();
  parent.expanded += expanded;
  parent.height = std::max(parent.height, height + 1);
  if (parent.mapping) {
    entries_.push_back(PendingEntry{parent.key, node});
    parent.haveKey = false;
  } else {
    items_.push_back(node);
  }
}

}  // namespace config
