// Feeds the tree builder event sequences made from arbitrary bytes, without YAML text: nesting
// opened and closed in any order, keys and values from a small pool of texts that resolve to
// every kind, tags, quoting, anchors and aliases. The sequences are well formed, as a parser's
// are. A tree built must hold every table in strictly increasing key order with folded keys,
// and every index must point inside the tree.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/fold.hpp"
#include "config/tree_builder.hpp"

namespace {

using config::Event;
using config::EventKind;

// Pairs such as "a" and "A" differ only in case, so one table can receive keys that collide once
// folded.
constexpr std::array<std::string_view, 22> kTexts = {
    "",     "~",   "a",        "A",   "b",    "B",    "k",  "K",          "\xE2\x84\xAA",
    "1",    "0x1", "01",       "1.5", "true", "True", "<<", "2001-12-14", ".inf",
    "null", "x.y", "aGVsbG8=", "*"};
constexpr std::array<std::string_view, 10> kTags = {"",
                                                    "!",
                                                    "!local",
                                                    "tag:yaml.org,2002:str",
                                                    "tag:yaml.org,2002:int",
                                                    "tag:yaml.org,2002:float",
                                                    "tag:yaml.org,2002:bool",
                                                    "tag:yaml.org,2002:null",
                                                    "tag:yaml.org,2002:merge",
                                                    "tag:yaml.org,2002:binary"};
// Entry 0 means no anchor. Scalars and aliases pick from 1 upwards when they need a real name.
constexpr std::array<std::string_view, 4> kAnchors = {"", "x", "y", "z"};

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ == size_; }
  // Past the end this gives 0, so an operation cut short by the end of the input still gets its
  // operands.
  uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One collection not yet closed. haveKey is set while a mapping's key still waits for its value;
// in a sequence it stays false.
struct Open {
  bool mapping;
  bool haveKey;
};

// Each operation byte, modulo 8, picks an event, and the bytes after it supply its details. For
// example 0, 0, 5, 2, 0 opens a mapping without an anchor and adds the plain scalar "a"; the input
// then ends, so close adds an empty scalar as the value and ends the mapping.
std::vector<Event> MakeEvents(Bytes& in) {
  std::vector<Event> events;
  std::vector<Open> open;
  // Runs after each completed node. In a mapping nodes alternate between key and value, so the
  // flag flips.
  auto value = [&] {
    if (!open.empty() && open.back().mapping) open.back().haveKey = !open.back().haveKey;
  };
  auto close = [&] {
    if (open.back().mapping && open.back().haveKey) {
      events.push_back(Event{EventKind::kScalar});  // the missing value: an empty plain null
      open.back().haveKey = false;
    }
    events.push_back(Event{open.back().mapping ? EventKind::kMappingEnd : EventKind::kSequenceEnd});
    open.pop_back();
    // After the pop, the closed collection counts as one node of its parent, as a key or as a
    // value.
    value();
  };
  while (!in.Empty()) {
    const uint8_t op = in.Next();
    Event e;
    e.line = static_cast<int>(events.size());
    switch (op % 8) {
      case 0:
      case 1:
        e.kind = op % 8 == 0 ? EventKind::kMappingStart : EventKind::kSequenceStart;
        e.anchor = kAnchors[in.Next() % kAnchors.size()];
        events.push_back(e);
        open.push_back(Open{op % 8 == 0, false});
        // Skips value(), because a collection counts for its parent when it closes, not when it
        // opens.
        continue;
      case 2:
        if (open.empty()) continue;
        close();
        continue;
      case 3:
        e.kind = EventKind::kAlias;
        e.anchor = kAnchors[1 + in.Next() % (kAnchors.size() - 1)];
        break;
      case 4:
        // Sixteen of the 256 byte values end the document, as does an input that stops right after
        // this operation, since Next then gives 0. The other values go on to make a scalar from
        // fresh bytes.
        if (in.Next() % 16 == 0) {
          e.kind = EventKind::kDocumentEnd;
          events.push_back(e);
          continue;
        }
        [[fallthrough]];
      default: {
        const uint8_t pick = in.Next();
        e.kind = EventKind::kScalar;
        e.text = kTexts[pick % kTexts.size()];
        // The same byte picks text and quoting: 18 gives a plain "null", 128 (128 % 22 = 18) the
        // same text quoted.
        e.style = pick & 0x80 ? config::Style::kSingleQuoted : config::Style::kPlain;
        const uint8_t extra = in.Next();
        // One byte decides tag and anchor. With 0x84 the low two bits are 0, so the tag is entry
        // 33 % 10 = 3, and the top bit is set, so the anchor is entry 1 + 8 % 3 = 3, "z".
        e.tag = extra % 4 == 0 ? kTags[(extra >> 2) % kTags.size()] : std::string_view();
        e.anchor =
            extra & 0x80 ? kAnchors[1 + (extra >> 4) % (kAnchors.size() - 1)] : std::string_view();
        break;
      }
    }
    events.push_back(e);
    value();
  }
  while (!open.empty()) close();
  return events;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Scans the node array flat instead of descending from the root, so unreachable nodes are checked
// too and shared nodes cost nothing extra. What payload indexes depends on the node's kind.
void CheckTree(const config::Tree& tree) {
  Check(tree.root < tree.nodes.size());
  // Holds for an empty input too, which reaches this check without a single event added.
  Check(tree.nodes[tree.root].kind == config::Kind::kTable);
  for (const config::Node& n : tree.nodes) {
    switch (n.kind) {
      case config::Kind::kText:
        Check(n.payload + n.count <= tree.arena.size());
        break;
      case config::Kind::kList:
        Check(n.payload + n.count <= tree.items.size());
        for (uint32_t i = 0; i < n.count; ++i) Check(tree.items[n.payload + i] < tree.nodes.size());
        break;
      case config::Kind::kTable:
        Check(n.payload + n.count <= tree.entries.size());
        for (uint32_t i = 0; i < n.count; ++i) {
          const config::Entry& e = tree.entries[n.payload + i];
          Check(e.value < tree.nodes.size());
          // Added in 64 bits so that a large offset cannot wrap to a small sum and pass. This must
          // come before KeyOf reads the key.
          Check(uint64_t{e.keyOffset} + e.keyLength <= tree.arena.size());
          Check(config::IsFolded(tree.KeyOf(e)));
          // Strictly less, so two keys that are equal after folding fail as well as keys out of
          // order.
          if (i > 0) Check(tree.KeyOf(tree.entries[n.payload + i - 1]) < tree.KeyOf(e));
        }
        break;
      case config::Kind::kTime:
        Check(n.payload < tree.times.size());
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const std::vector<Event> events = MakeEvents(in);
  config::ReaderLimits limits;
  // Opening a collection takes two bytes, so 130 bytes already nest 65 deep, past this limit.
  limits.maxDepth = 64;
  limits.maxNodes = 100'000;
  config::TreeBuilder builder(0, limits);
  for (const Event& e : events) {
    // MakeEvents may go on after a document end, so events can be left over once the builder is
    // done.
    if (builder.Done()) break;
    config::Result<void> added = builder.Add(e);
    if (!added) {
      // Rejecting a sequence is a valid outcome, provided the message starts with a line position;
      // no tree is checked then.
      Check(added.Error().message.starts_with("line "));
      return 0;
    }
  }
  // Also reached when the events run out without a document end.
  CheckTree(*builder.Finish());
  return 0;
}
