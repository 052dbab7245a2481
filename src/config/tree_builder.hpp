// The tree builder: YAML events in, the store's tree out. It keeps the open collections and the
// anchors, enforces the limits, and hands every finished mapping to the MappingBuilder; it knows
// nothing of the YAML text or the library that reads it, so its rules are reached from event
// sequences alone.
//
//   TreeBuilder builder(text.size());
//   while (!builder.Done() && (event = next event)) {
//     if (auto added = builder.Add(*event); !added) return added.Error();
//   }
//   std::shared_ptr<Tree> tree = builder.Finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/error.hpp"
#include "config/mapping.hpp"
#include "config/tree.hpp"
#include "config/yaml_events.hpp"

namespace config {

struct ReaderLimits {
  size_t maxDepth = 1000;          // nesting of collections, aliases expanded
  uint64_t maxNodes = 10'000'000;  // values after alias expansion
};

class TreeBuilder {
 public:
  // `inputBytes`, the size of the text the events come from, sizes the first reservations.
  explicit TreeBuilder(size_t inputBytes, const ReaderLimits& limits = {});

  // Takes the next event. Only the first document counts: once it has ended, Done() is true and
  // nothing more is wanted. A failure names the event's line and column; the builder is then
  // spent.
  Result<void> Add(const Event& event) {
    switch (event.kind) {
      case EventKind::kDocumentEnd:
        done_ = true;  // later documents are never read
        return {};
      case EventKind::kScalar:
        return OnScalar(event);
      case EventKind::kAlias:
        return OnAlias(event);
      case EventKind::kMappingStart:
        return OnStart(event, true);
      case EventKind::kSequenceStart:
        return OnStart(event, false);
      case EventKind::kMappingEnd:
      case EventKind::kSequenceEnd:
        return OnEnd();
      default:
        return {};
    }
  }
  bool Done() const { return done_; }

  // The tree of what was added, every key folded: the document's root mapping, or an empty
  // table when the document had none (empty, or a null root).
  std::shared_ptr<Tree> Finish();

 private:
  struct Frame {
    bool mapping = false;
    bool root = false;
    bool haveKey = false;
    size_t start = 0;  // first pending entry or item of this collection
    KeyInfo key;       // the key waiting for its value
    uint64_t expanded = 1;
    uint32_t height = 1;
    std::string anchor;
    int line = 0;
    int column = 0;
  };

  struct Anchor {
    uint32_t node = 0;
    uint64_t expanded = 1;
    uint32_t height = 0;
    uint32_t offset = 0;  // a scalar's text as written
    uint32_t length = 0;
  };

  Result<void> OnScalar(const Event& event);
  Result<void> OnAlias(const Event& event);
  Result<void> OnStart(const Event& event, bool mapping);
  Result<void> OnEnd();
  // Counts values as they are read, aliases expanded; false past the limit.
  bool Count(uint64_t nodes) {
    total_ += nodes;
    return total_ <= limits_.maxNodes;
  }
  base::Failure<Error> TooManyValues(const Event& event) const;
  base::Failure<Error> TooDeep(const Event& event) const;
  // Adds a finished value to the collection that holds it.
  void Deliver(uint32_t node, uint64_t expanded, uint32_t height);
  uint32_t AddScalarNode(const Scalar& s, std::string_view text);

  ReaderLimits limits_;
  std::shared_ptr<Tree> tree_;
  MappingBuilder mappings_;
  std::vector<Frame> frames_;
  std::vector<PendingEntry> entries_;
  std::vector<uint32_t> items_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_map<std::string, int> openAnchors_;
  std::string decoded_;  // a !!binary scalar's bytes
  uint64_t total_ = 0;
  bool sawRoot_ = false;   // the document's root node has begun
  bool haveRoot_ = false;  // and it was a mapping, now tree_->root
  bool done_ = false;
};

}  // namespace config
