// Key folding: the Unicode simple lower-case mapping, code point by code point. Bytes that are
// not valid UTF-8 are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace config {

class Tree;

std::string FoldKey(std::string_view key);

// True when `key` is already its own folded form.
bool IsFolded(std::string_view key);

// Folds the keys of every table of `tree`, each table kept in key order. Among keys of one table
// that fold alike, one written with capitals wins over the one written in lower case, whatever
// their order; of several written with capitals, the one whose written text sorts first (by
// bytes) stays.
void FoldTreeKeys(Tree& tree);

}  // namespace config
