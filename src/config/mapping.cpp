/*
 * Turns the pending entries of one finished mapping into a table in the tree, its entries sorted
 * by key with no key twice. Complete runs the steps in a fixed order, each reading the scratch
 * vectors the one before filled: order_ drives the split into own_ and merges_, merges_ yields
 * sources_, and the sources are folded into own_. Only then are entries and a node added, so a
 * refused mapping leaves no table behind. The sorted result matters later too, when another
 * mapping merges this table.
 */
#include "config/mapping.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string>

#include "base/quote.hpp"

namespace config {

std::string KeyText(const Scalar& s) {
  switch (s.kind) {
    case Kind::kInteger:
      return std::to_string(static_cast<int64_t>(s.bits));
    case Kind::kUnsigned:
      return std::to_string(s.bits);
    case Kind::kBoolean:
      return s.bits ? "true" : "false";
    // A whole number loses its point in this form: 1.0 becomes "1", the same text as the integer
    // 1, so the two collide as keys of a converted mapping.
    case Kind::kFloat: {
      const auto d = std::bit_cast<double>(s.bits);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      // Fixed notation of a double needs at most some 340 characters, for the tiniest values with
      // their long run of zeros, so 400 suffice.
      std::array<char, 400> buf{};
      auto [ptr, ec] =
          std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
      if (ec != std::errc()) return {};
      return {buf.data(), ptr};
    }
    default:
      return {};
  }
}

Result<uint32_t> MappingBuilder::Complete(Tree& tree, std::span<const PendingEntry> entries,
                                          bool root, int line, int column) {
  if (auto ordered = OrderByWrittenKey(tree, entries); !ordered) return base::FailureOf(ordered);
  if (auto own = CollectOwnEntries(tree, entries, root, line, column); !own) {
    return base::FailureOf(own);
  }
  if (!merges_.empty()) {
    if (auto sources = CollectMergeSources(tree, entries); !sources) {
      return base::FailureOf(sources);
    }
    MergeSources(tree);
  }
  // The payload is the index of the table's first entry, so the size must be read before the
  // insert below.
  const Node table{Kind::kTable, static_cast<uint32_t>(own_.size()), tree.entries.size()};
  tree.entries.insert(tree.entries.end(), own_.begin(), own_.end());
  return tree.AddNode(table);
}

Result<void> MappingBuilder::OrderByWrittenKey(const Tree& tree,
                                               std::span<const PendingEntry> entries) {
  auto written = [&](uint32_t i) {
    const KeyInfo& k = entries[i].key;
    return std::string_view(tree.arena.data() + k.offset, k.length);
  };
  order_.resize(entries.size());
  std::iota(order_.begin(), order_.end(), 0u);
  // Equal keys fall back to their index, so of two duplicates the later one comes second and is
  // the one reported.
  auto before = [&](uint32_t a, uint32_t b) {
    const std::string_view ka = written(a), kb = written(b);
    return ka != kb ? ka < kb : a < b;
  };
  // Files often list their keys in order already; then one pass replaces the sort.
  if (!std::is_sorted(order_.begin(), order_.end(), before)) {
    std::sort(order_.begin(), order_.end(), before);
  }
  // Compares keys as written, not as resolved: 1 and 0x1 both pass here, and meet as "1" only if
  // the mapping is converted.
  for (size_t i = 1; i < order_.size(); ++i) {
    if (written(order_[i - 1]) == written(order_[i])) {
      const KeyInfo& k = entries[order_[i]].key;
      return FailAt(k.line, k.column, ErrorCode::kDuplicateKey,
                    "key " + base::Quote(written(order_[i])) + " written twice");
    }
  }
  return {};
}

Result<void> MappingBuilder::CollectOwnEntries(Tree& tree, std::span<const PendingEntry> entries,
                                               bool root, int line, int column) {
  bool allText = true;
  for (const PendingEntry& p : entries) {
    // Merge keys do not count, as they never reach the table.
    if (!p.key.merge && p.key.scalar.kind != Kind::kText) allText = false;
  }
  const bool convert = !root && !allText;

  own_.clear();
  merges_.clear();
  for (uint32_t i : order_) {
    const PendingEntry& p = entries[i];
    if (p.key.merge) {
      merges_.push_back(i);
      continue;
    }
    Entry e{p.key.offset, p.key.length, p.value};
    if (root) {
      if (p.key.scalar.kind == Kind::kNone) continue;  // a null root key is dropped
    } else if (convert && p.key.scalar.kind != Kind::kText && p.key.scalar.kind != Kind::kTime) {
      const std::string text = KeyText(p.key.scalar);
      e.keyOffset = tree.AppendText(text);
      e.keyLength = static_cast<uint32_t>(text.size());
    }
    own_.push_back(e);
  }
  std::sort(merges_.begin(), merges_.end());
  // Without conversion own_ still follows order_, already sorted and free of duplicates.
  if (!convert) return {};

  // Conversion can change the order: 0x9 sorts before 10 as written, but "9" comes after "10".
  std::stable_sort(own_.begin(), own_.end(), [&tree](const Entry& a, const Entry& b) {
    return tree.KeyOf(a) < tree.KeyOf(b);
  });
  for (size_t i = 1; i < own_.size(); ++i) {
    if (tree.KeyOf(own_[i - 1]) == tree.KeyOf(own_[i])) {
      // An Entry carries no position, so the error points at the start of the mapping.
      return FailAt(line, column, ErrorCode::kKeysCollide,
                    "two keys of one mapping both read as " + base::Quote(tree.KeyOf(own_[i])));
    }
  }
  return {};
}

Result<void> MappingBuilder::CollectMergeSources(const Tree& tree,
                                                 std::span<const PendingEntry> entries) {
  sources_.clear();
  for (uint32_t m : merges_) {
    const PendingEntry& p = entries[m];
    const Node& v = tree.nodes[p.value];
    if (v.kind == Kind::kTable) {
      sources_.push_back(p.value);
      continue;
    }
    // Items are taken in list order, which sets their precedence; an empty list is accepted and
    // merges nothing.
    bool ok = v.kind == Kind::kList;
    for (uint32_t i = 0; ok && i < v.count; ++i) {
      const uint32_t item = tree.items[v.payload + i];
      ok = tree.nodes[item].kind == Kind::kTable;
      if (ok) sources_.push_back(item);
    }
    if (!ok) {
      return FailAt(p.key.line, p.key.column, ErrorCode::kMergeValue,
                    "a merge key takes a mapping or a sequence of mappings");
    }
  }
  return {};
}

void MappingBuilder::MergeSources(const Tree& tree) {
  for (uint32_t source : sources_) {
    const Node& src = tree.nodes[source];
    // These pointers into tree.entries hold because nothing is appended to it until the merging is
    // done.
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
          // The entry already in own_ wins and the source's is skipped: own a, c with source b, c
          // gives a, b and the own c.
          merged_.push_back(own_[i++]);
          ++from;
        }
      }
    }
    // What this source added now counts as own, so it beats equal keys of later sources.
    own_.swap(merged_);
  }
}

}  // namespace config
