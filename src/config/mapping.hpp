// Completing a mapping: the table a mapping becomes once its last entry has been read, from its
// entries as written. Knows the tree, not the YAML text.
//
//   MappingBuilder mappings;  // keeps its scratch from one mapping to the next
//   Result<uint32_t> node = mappings.Complete(tree, pending, /*root=*/false, line, column);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "config/scalar.hpp"
#include "config/tree.hpp"

namespace config {

// The text a non-text key of a nested mapping becomes: integers in decimal, "true"/"false",
// floats in their shortest decimal form without exponent ("+Inf", "-Inf", "NaN"), none as "".
std::string KeyText(const Scalar& scalar);

// A key as written in a mapping.
struct KeyInfo {
  uint32_t offset = 0;  // its text in the arena: the text value, or the scalar as written
  uint32_t length = 0;
  Scalar scalar;       // what the key resolves to
  bool merge = false;  // the merge key "<<"
  int line = 0;        // where it is written, from 0
  int column = 0;
};

// One entry of a mapping as written: its key and the node of its value.
struct PendingEntry {
  KeyInfo key;
  uint32_t value = 0;
};

class MappingBuilder {
 public:
  // Adds the table of a mapping to `tree` and returns its node. `line` and `column` are where
  // the mapping starts. In four steps: the entries in order of their written keys, a key written
  // twice refused (kDuplicateKey); the entries under their final keys (in a mapping that is not
  // the root and whose keys are not all text, every key becomes the text of its resolved value,
  // and two keys that then read alike are refused with kKeysCollide; a null key of the root is
  // dropped); the mappings the merge keys name (anything else is refused with kMergeValue); those
  // merged in, written entries first, then each merged mapping in the order listed, the first of
  // equal keys staying.
  Result<uint32_t> Complete(Tree& tree, std::span<const PendingEntry> entries, bool root, int line,
                            int column);

 private:
  Result<void> OrderByWrittenKey(const Tree& tree, std::span<const PendingEntry> entries);
  Result<void> CollectOwnEntries(Tree& tree, std::span<const PendingEntry> entries, bool root,
                                 int line, int column);
  Result<void> CollectMergeSources(const Tree& tree, std::span<const PendingEntry> entries);
  // Every table's entries are in key order, so each source joins own_ in one pass.
  void MergeSources(const Tree& tree);

  // Scratch kept between mappings: the entries in written-key order, the merge keys among them,
  // the mappings they name, the table's entries, and the table while a source is merged in.
  std::vector<uint32_t> order_;
  std::vector<uint32_t> merges_;
  std::vector<uint32_t> sources_;
  std::vector<Entry> own_;
  std::vector<Entry> merged_;
};

}  // namespace config
