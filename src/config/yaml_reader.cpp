#include "config/yaml_reader.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "base/quote.hpp"
#include "config/fold.hpp"
#include "config/input.hpp"
#include "config/scalar.hpp"

namespace config {

namespace {

void DiscardOutput(fy_diag*, void*, const char*, size_t) {}

// The library's handles, given back however the read ends (an allocation failing inside an event
// handler included). The parser goes before the diagnostics it reports to, and every event goes
// back to the parser that made it.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};
using DiagPtr = std::unique_ptr<fy_diag, FreeWith<fy_diag_destroy>>;
using ParserPtr = std::unique_ptr<fy_parser, FreeWith<fy_parser_destroy>>;
struct EventFree {
  fy_parser* parser;
  void operator()(fy_event* event) const { fy_parser_event_free(parser, event); }
};
using EventPtr = std::unique_ptr<fy_event, EventFree>;

std::string At(int line, int column) {
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) + ": ";
}

std::string_view TokenText(fy_token* token) {
  if (!token) return {};
  size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text ? std::string_view(text, length) : std::string_view();
}

// The text of a scalar. Single-quoted scalars are unfolded here from their source: the
// library's own unescaping of long runs of '' loses memory.
std::string_view ScalarText(fy_event* event, std::string_view input, std::string& storage) {
  fy_token* token = event->scalar.value;
  if (fy_token_scalar_style(token) == FYSS_SINGLE_QUOTED) {
    const fy_mark* start = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    if (start && end && start->input_pos <= end->input_pos && end->input_pos <= input.size()) {
      std::string_view raw = input.substr(start->input_pos, end->input_pos - start->input_pos);
      bool plain = true;
      for (char c : raw) plain &= c != '\'' && c != '\n' && c != '\r';
      if (plain) return raw;
      storage = UnfoldSingleQuoted(raw);
      return storage;
    }
  }
  return TokenText(token);
}

// A key of a mapping under construction.
struct KeyInfo {
  uint32_t offset = 0;  // its text in the arena: the text value, or the scalar as written
  uint32_t length = 0;
  Scalar scalar;  // what the key resolves to
  bool merge = false;
  int line = 0;
  int column = 0;
};

struct PendingEntry {
  KeyInfo key;
  uint32_t value = 0;
  uint64_t expanded = 0;
};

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

class Reader {
 public:
  Reader(std::string_view text, const ReaderLimits& limits)
      : text_(text), limits_(limits), tree_(std::make_shared<Tree>()) {}

  // Reads the text; on success `tree` is the tree read.
  std::optional<Error> Run(std::shared_ptr<Tree>& tree);

 private:
  // Every step returns none, or the error that ends the read.
  static std::optional<Error> Fail(int line, int column, std::string message) {
    return Error{At(line, column) + std::move(message)};
  }
  static std::optional<Error> FailAt(fy_event* event, std::string message) {
    const fy_mark* mark = fy_event_start_mark(event);
    return Fail(mark ? mark->line : 0, mark ? mark->column : 0, std::move(message));
  }

  std::optional<Error> OnEvent(fy_event* event);
  std::optional<Error> OnScalar(fy_event* event);
  std::optional<Error> OnAlias(fy_event* event);
  std::optional<Error> OnStart(fy_event* event, bool mapping);
  std::optional<Error> OnEnd();
  std::optional<Error> Count(fy_event* event, uint64_t nodes);
  std::optional<Error> ResolveScalar(fy_event* event, Tag tag, std::string_view value, Scalar& out,
                                     std::string& text);
  // Adds a finished value to the collection that holds it.
  void Deliver(uint32_t node, uint64_t expanded, uint32_t height);

  // Builds the table of the mapping that just ended from its pending entries, in four steps:
  // the entries in order of their written keys, a key written twice refused; the entries written
  // in the mapping under their final keys (in a nested mapping whose keys are not all text, every
  // key becomes the text of its resolved value; two keys that then read alike are refused); the
  // mappings the merge keys name; those merged in, written entries first, then each merged
  // mapping in the order listed, the first of equal keys staying.
  std::optional<Error> FinishMapping(const Frame& frame, uint32_t& node);
  std::optional<Error> OrderByWrittenKey(size_t begin);        // fills order_
  std::optional<Error> CollectOwnEntries(const Frame& frame);  // fills own_ and merges_
  std::optional<Error> CollectMergeSources(size_t begin, std::vector<uint32_t>& sources);
  // Every table's entries are in key order, so each source joins own_ in one pass.
  void MergeSources(const std::vector<uint32_t>& sources);

  uint32_t AppendText(std::string_view text) {
    auto offset = static_cast<uint32_t>(tree_->arena.size());
    tree_->arena.append(text);
    return offset;
  }
  uint32_t AddNode(const Node& node) {
    tree_->nodes.push_back(node);
    return static_cast<uint32_t>(tree_->nodes.size() - 1);
  }
  uint32_t AddScalarNode(const Scalar& s, std::string_view text);
  void FoldAll();

  std::string_view text_;
  ReaderLimits limits_;
  std::shared_ptr<Tree> tree_;
  std::vector<Frame> frames_;
  std::vector<PendingEntry> entries_;
  std::vector<uint32_t> items_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_map<std::string, int> openAnchors_;
  // Scratch of FinishMapping, kept between mappings: pending entries in key order, the merge
  // keys among them, the table's entries, and the table while a source is merged in.
  std::vector<uint32_t> order_;
  std::vector<uint32_t> merges_;
  std::vector<Entry> own_;
  std::vector<Entry> merged_;
  uint64_t total_ = 0;
  bool sawRoot_ = false;   // the document's root node has begun
  bool haveRoot_ = false;  // and it was a mapping, now tree_->root
  bool done_ = false;
};

std::optional<Error> Reader::Run(std::shared_ptr<Tree>& tree) {
  fy_diag_cfg diagCfg;
  fy_diag_cfg_default(&diagCfg);
  diagCfg.fp = nullptr;
  diagCfg.output_fn = DiscardOutput;
  diagCfg.user = nullptr;
  diagCfg.colorize = false;
  const DiagPtr diag(fy_diag_create(&diagCfg));
  if (!diag) return Error{"cannot create the YAML parser"};
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DISABLE_MMAP_OPT);
  cfg.diag = diag.get();
  const ParserPtr parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text_.data(), text_.size()) != 0) {
    return Error{"cannot create the YAML parser"};
  }
  // Generous reservations cost address space only: pages never touched are never resident.
  tree_->arena.reserve(text_.size() + 64);
  tree_->nodes.reserve(text_.size() / 8 + 16);
  tree_->entries.reserve(text_.size() / 16 + 16);
  while (!done_) {
    const EventPtr event(fy_parser_parse(parser.get()), EventFree{parser.get()});
    if (!event) {
      if (!fy_parser_get_stream_error(parser.get())) break;
      void* iter = nullptr;
      const fy_diag_error* first = fy_diag_errors_iterate(diag.get(), &iter);
      if (!first || !first->msg) return Error{"invalid YAML"};
      // The parser counts lines and columns from 1; Fail takes them from 0, as event marks do.
      return Fail(std::max(first->line - 1, 0), std::max(first->column - 1, 0), first->msg);
    }
    if (auto error = OnEvent(event.get())) return error;
  }
  if (!haveRoot_) {
    tree_->nodes.push_back(Node{Kind::kTable, 0, 0});
    tree_->root = static_cast<uint32_t>(tree_->nodes.size() - 1);
  }
  FoldAll();
  tree = std::move(tree_);
  return std::nullopt;
}

std::optional<Error> Reader::OnEvent(fy_event* event) {
  switch (event->type) {
    case FYET_DOCUMENT_END:
      done_ = true;  // later documents are never read
      return std::nullopt;
    case FYET_SCALAR:
      return OnScalar(event);
    case FYET_ALIAS:
      return OnAlias(event);
    case FYET_MAPPING_START:
      return OnStart(event, true);
    case FYET_SEQUENCE_START:
      return OnStart(event, false);
    case FYET_MAPPING_END:
    case FYET_SEQUENCE_END:
      return OnEnd();
    default:
      return std::nullopt;
  }
}

std::optional<Error> Reader::Count(fy_event* event, uint64_t nodes) {
  total_ += nodes;
  if (total_ > limits_.maxNodes) {
    return FailAt(
        event, "more than " + std::to_string(limits_.maxNodes) + " values after expanding aliases");
  }
  return std::nullopt;
}

std::optional<Error> Reader::ResolveScalar(fy_event* event, Tag tag, std::string_view value,
                                           Scalar& out, std::string& decoded) {
  switch (tag) {
    case Tag::kNone:
      out =
          fy_token_scalar_style(event->scalar.value) == FYSS_PLAIN ? ResolvePlain(value) : Scalar{};
      return std::nullopt;
    case Tag::kBinary:
      out = Scalar{};
      if (!DecodeBase64(value, decoded)) return FailAt(event, "invalid !!binary value");
      return std::nullopt;
    case Tag::kInt:
    case Tag::kFloat:
    case Tag::kBool:
    case Tag::kNull:
    case Tag::kTimestamp:
      if (!ResolveTagged(tag, value, out)) {
        return FailAt(event, "cannot read " + base::Quote(value) + " as " +
                                 std::string(TokenText(event->scalar.tag)));
      }
      return std::nullopt;
    default:
      out = Scalar{};
      return std::nullopt;
  }
}

uint32_t Reader::AddScalarNode(const Scalar& s, std::string_view text) {
  Node node;
  node.kind = s.kind;
  switch (s.kind) {
    case Kind::kText:
      node.payload = AppendText(text);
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
  return AddNode(node);
}

std::optional<Error> Reader::OnScalar(fy_event* event) {
  if (auto error = Count(event, 1)) return error;
  std::string quoted;
  std::string_view value = ScalarText(event, text_, quoted);
  const Tag tag = ClassifyTag(TokenText(event->scalar.tag));
  Scalar scalar;
  std::string decoded;
  if (auto error = ResolveScalar(event, tag, value, scalar, decoded)) return error;
  std::string_view text = tag == Tag::kBinary ? std::string_view(decoded) : value;
  std::string_view anchor = TokenText(event->scalar.anchor);

  if (frames_.empty()) {
    if (sawRoot_) return std::nullopt;
    sawRoot_ = true;
    if (scalar.kind != Kind::kNone) return FailAt(event, "the document root is not a mapping");
    return std::nullopt;
  }
  Frame& parent = frames_.back();
  if (parent.mapping && !parent.haveKey) {
    KeyInfo& key = parent.key;
    key = KeyInfo{};
    key.scalar = scalar;
    const fy_mark* mark = fy_event_start_mark(event);
    key.line = mark ? mark->line : 0;
    key.column = mark ? mark->column : 0;
    key.merge = value == "<<" && fy_token_scalar_style(event->scalar.value) == FYSS_PLAIN &&
                (tag == Tag::kNone || tag == Tag::kMerge);
    key.offset = AppendText(text);
    key.length = static_cast<uint32_t>(text.size());
    parent.haveKey = true;
    if (!anchor.empty()) {
      Anchor a;
      a.node = AddScalarNode(scalar, text);
      a.offset = key.offset;
      a.length = key.length;
      anchors_[std::string(anchor)] = a;
    }
    return std::nullopt;
  }
  uint32_t node = AddScalarNode(scalar, text);
  if (!anchor.empty()) {
    Anchor a;
    a.node = node;
    a.offset = scalar.kind == Kind::kText ? static_cast<uint32_t>(tree_->nodes[node].payload)
                                          : AppendText(value);
    a.length = static_cast<uint32_t>(scalar.kind == Kind::kText ? text.size() : value.size());
    anchors_[std::string(anchor)] = a;
  }
  Deliver(node, 1, 0);
  return std::nullopt;
}

std::optional<Error> Reader::OnAlias(fy_event* event) {
  std::string name(TokenText(event->alias.anchor));
  if (const auto open = openAnchors_.find(name); open != openAnchors_.end() && open->second > 0) {
    return FailAt(event, "alias *" + name + " refers to a node that contains it");
  }
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return FailAt(event, "unknown anchor " + base::Quote(name));
  const Anchor a = it->second;
  if (auto error = Count(event, a.expanded)) return error;
  if (frames_.empty()) {
    sawRoot_ = true;
    return FailAt(event, "the document root is not a mapping");
  }
  if (frames_.size() + a.height > limits_.maxDepth) {
    return FailAt(event, "nesting deeper than " + std::to_string(limits_.maxDepth) + " levels");
  }
  Frame& parent = frames_.back();
  if (parent.mapping && !parent.haveKey) {
    const Node& target = tree_->nodes[a.node];
    if (target.kind == Kind::kTable || target.kind == Kind::kList) {
      return FailAt(event, "a mapping or sequence cannot be a key");
    }
    KeyInfo& key = parent.key;
    key = KeyInfo{};
    key.scalar.kind = target.kind;
    key.scalar.bits = target.payload;
    if (target.kind == Kind::kTime) key.scalar.time = tree_->times[target.payload];
    const fy_mark* mark = fy_event_start_mark(event);
    key.line = mark ? mark->line : 0;
    key.column = mark ? mark->column : 0;
    key.offset = a.offset;
    key.length = a.length;
    parent.haveKey = true;
    return std::nullopt;
  }
  Deliver(a.node, a.expanded, a.height);
  return std::nullopt;
}

std::optional<Error> Reader::OnStart(fy_event* event, bool mapping) {
  if (auto error = Count(event, 1)) return error;
  if (frames_.empty()) {
    if (sawRoot_) return std::nullopt;
    sawRoot_ = true;
    if (!mapping) return FailAt(event, "the document root is not a mapping");
  } else if (frames_.back().mapping && !frames_.back().haveKey) {
    return FailAt(event, "a mapping or sequence cannot be a key");
  }
  if (frames_.size() >= limits_.maxDepth) {
    return FailAt(event, "nesting deeper than " + std::to_string(limits_.maxDepth) + " levels");
  }
  Frame frame;
  frame.mapping = mapping;
  frame.root = frames_.empty();
  frame.start = mapping ? entries_.size() : items_.size();
  fy_token* anchor = mapping ? event->mapping_start.anchor : event->sequence_start.anchor;
  frame.anchor = std::string(TokenText(anchor));
  if (!frame.anchor.empty()) ++openAnchors_[frame.anchor];
  const fy_mark* mark = fy_event_start_mark(event);
  frame.line = mark ? mark->line : 0;
  frame.column = mark ? mark->column : 0;
  frames_.push_back(std::move(frame));
  return std::nullopt;
}

std::optional<Error> Reader::OnEnd() {
  if (frames_.empty()) return std::nullopt;
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  uint32_t node = 0;
  if (frame.mapping) {
    if (auto error = FinishMapping(frame, node)) return error;
    entries_.resize(frame.start);
  } else {
    Node list{Kind::kList, static_cast<uint32_t>(items_.size() - frame.start), tree_->items.size()};
    tree_->items.insert(tree_->items.end(), items_.begin() + static_cast<ptrdiff_t>(frame.start),
                        items_.end());
    items_.resize(frame.start);
    node = AddNode(list);
  }
  if (!frame.anchor.empty()) {
    --openAnchors_[frame.anchor];
    anchors_[frame.anchor] = Anchor{node, frame.expanded, frame.height, 0, 0};
  }
  if (frames_.empty()) {
    tree_->root = node;
    haveRoot_ = true;
    return std::nullopt;
  }
  Deliver(node, frame.expanded, frame.height);
  return std::nullopt;
}

void Reader::Deliver(uint32_t node, uint64_t expanded, uint32_t height) {
  Frame& parent = frames_.back();
  parent.expanded += expanded;
  parent.height = std::max(parent.height, height + 1);
  if (parent.mapping) {
    entries_.push_back(PendingEntry{parent.key, node, expanded});
    parent.haveKey = false;
  } else {
    items_.push_back(node);
  }
}

std::optional<Error> Reader::FinishMapping(const Frame& frame, uint32_t& node) {
  if (auto error = OrderByWrittenKey(frame.start)) return error;
  if (auto error = CollectOwnEntries(frame)) return error;
  if (!merges_.empty()) {
    std::vector<uint32_t> sources;
    if (auto error = CollectMergeSources(frame.start, sources)) return error;
    MergeSources(sources);
  }
  Tree& tree = *tree_;
  const Node table{Kind::kTable, static_cast<uint32_t>(own_.size()), tree.entries.size()};
  tree.entries.insert(tree.entries.end(), own_.begin(), own_.end());
  node = AddNode(table);
  return std::nullopt;
}

std::optional<Error> Reader::OrderByWrittenKey(size_t begin) {
  const size_t count = entries_.size() - begin;
  auto written = [&](uint32_t i) {
    const KeyInfo& k = entries_[begin + i].key;
    return std::string_view(tree_->arena.data() + k.offset, k.length);
  };
  order_.resize(count);
  std::iota(order_.begin(), order_.end(), 0u);
  auto before = [&](uint32_t a, uint32_t b) {
    const std::string_view ka = written(a), kb = written(b);
    return ka != kb ? ka < kb : a < b;
  };
  // Files often list their keys in order already; then one pass replaces the sort.
  if (!std::is_sorted(order_.begin(), order_.end(), before)) {
    std::sort(order_.begin(), order_.end(), before);
  }
  for (size_t i = 1; i < count; ++i) {
    if (written(order_[i - 1]) == written(order_[i])) {
      const KeyInfo& k = entries_[begin + order_[i]].key;
      return Fail(k.line, k.column, "key " + base::Quote(written(order_[i])) + " written twice");
    }
  }
  return std::nullopt;
}

std::optional<Error> Reader::CollectOwnEntries(const Frame& frame) {
  const size_t begin = frame.start;
  bool allText = true;
  for (size_t i = begin; i < entries_.size(); ++i) {
    const KeyInfo& k = entries_[i].key;
    if (!k.merge && k.scalar.kind != Kind::kText) allText = false;
  }
  const bool convert = !frame.root && !allText;

  own_.clear();
  merges_.clear();
  for (uint32_t i : order_) {
    const PendingEntry& p = entries_[begin + i];
    if (p.key.merge) {
      merges_.push_back(i);
      continue;
    }
    Entry e{p.key.offset, p.key.length, p.value};
    if (frame.root) {
      if (p.key.scalar.kind == Kind::kNone) continue;  // a null root key is dropped
    } else if (convert && p.key.scalar.kind != Kind::kText && p.key.scalar.kind != Kind::kTime) {
      const std::string text = KeyText(p.key.scalar);
      e.keyOffset = AppendText(text);
      e.keyLength = static_cast<uint32_t>(text.size());
    }
    own_.push_back(e);
  }
  std::sort(merges_.begin(), merges_.end());
  if (!convert) return std::nullopt;

  const Tree& tree = *tree_;
  std::stable_sort(own_.begin(), own_.end(), [&tree](const Entry& a, const Entry& b) {
    return tree.KeyOf(a) < tree.KeyOf(b);
  });
  for (size_t i = 1; i < own_.size(); ++i) {
    if (tree.KeyOf(own_[i - 1]) == tree.KeyOf(own_[i])) {
      return Fail(frame.line, frame.column,
                  "two keys of one mapping both read as " + base::Quote(tree.KeyOf(own_[i])));
    }
  }
  return std::nullopt;
}

std::optional<Error> Reader::CollectMergeSources(size_t begin, std::vector<uint32_t>& sources) {
  const Tree& tree = *tree_;
  for (uint32_t m : merges_) {
    const PendingEntry& p = entries_[begin + m];
    const Node& v = tree.nodes[p.value];
    if (v.kind == Kind::kTable) {
      sources.push_back(p.value);
      continue;
    }
    bool ok = v.kind == Kind::kList;
    for (uint32_t i = 0; ok && i < v.count; ++i) {
      const uint32_t item = tree.items[v.payload + i];
      ok = tree.nodes[item].kind == Kind::kTable;
      if (ok) sources.push_back(item);
    }
    if (!ok) {
      return Fail(p.key.line, p.key.column,
                  "a merge key takes a mapping or a sequence of mappings");
    }
  }
  return std::nullopt;
}

void Reader::MergeSources(const std::vector<uint32_t>& sources) {
  const Tree& tree = *tree_;
  for (uint32_t source : sources) {
    const Node& src = tree.nodes[source];
    const Entry* from = tree.entries.data() + src.payload;
    const Entry* to = from + src.count;
    merged_.clear();
    size_t i = 0;
    while (i < own_.size() || from != to) {
      if (from == to) {
        merged_.push_back(own_[i++]);
      } else if (i == own_.size()) {
        merged_.push_back(*from++);
      } else {
        const std::string_view mine = tree.KeyOf(own_[i]), theirs = tree.KeyOf(*from);
        if (mine < theirs) {
          merged_.push_back(own_[i++]);
        } else if (theirs < mine) {
          merged_.push_back(*from++);
        } else {
          merged_.push_back(own_[i++]);
          ++from;
        }
      }
    }
    own_.swap(merged_);
  }
}

void Reader::FoldAll() {
  Tree& tree = *tree_;
  // Folded forms of key texts already folded once, by arena offset, so that keys shared by
  // merged or aliased mappings are stored once.
  std::unordered_map<uint64_t, uint64_t> done;
  std::vector<std::pair<Entry, bool>> work;
  for (Node& node : tree.nodes) {
    if (node.kind != Kind::kTable || node.count == 0) continue;
    Entry* first = tree.entries.data() + node.payload;
    bool changed = false;
    for (uint32_t i = 0; i < node.count && !changed; ++i) changed = !IsFolded(tree.KeyOf(first[i]));
    if (!changed) continue;
    work.clear();
    for (uint32_t i = 0; i < node.count; ++i) {
      Entry e = first[i];
      std::string_view key = tree.KeyOf(e);
      bool capitals = !IsFolded(key);
      if (capitals) {
        uint64_t id = (uint64_t{e.keyOffset} << 32) | e.keyLength;
        auto it = done.find(id);
        if (it == done.end()) {
          std::string folded = FoldKey(key);
          uint64_t where = (uint64_t{AppendText(folded)} << 32) | folded.size();
          it = done.emplace(id, where).first;
        }
        e.keyOffset = static_cast<uint32_t>(it->second >> 32);
        e.keyLength = static_cast<uint32_t>(it->second & 0xFFFFFFFF);
      }
      work.emplace_back(e, capitals);
    }
    // Among keys that fold alike, one written with capitals wins over the all-lower-case one.
    std::stable_sort(work.begin(), work.end(), [&tree](const auto& a, const auto& b) {
      std::string_view ka = tree.KeyOf(a.first), kb = tree.KeyOf(b.first);
      if (ka != kb) return ka < kb;
      return a.second && !b.second;
    });
    uint32_t out = 0;
    for (const auto& item : work) {
      if (out > 0 && tree.KeyOf(first[out - 1]) == tree.KeyOf(item.first)) continue;
      first[out++] = item.first;
    }
    node.count = out;
  }
}

}  // namespace

std::optional<Error> DecodeYaml(std::string_view bytes, std::shared_ptr<Tree>& tree,
                                const ReaderLimits& limits) {
  std::string storage;
  std::string_view text;
  if (auto error = PrepareInput(bytes, storage, text)) return error;
  return Reader(text, limits).Run(tree);
}

}  // namespace config
