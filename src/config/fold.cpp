/*
 * Lower-cases the keys of a whole tree so that lookups can compare folded text. FoldTreeKeys
 * visits each non-empty table, uses IsFolded to skip tables that need no change, stores new key
 * texts through FoldKey, then sorts the table again and drops keys that became equal. FoldKey and
 * IsFolded share one walk over the text, Fold, and differ only in what they do with its pieces.
 */
#include "config/fold.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "config/tree.hpp"

namespace config {

namespace {

// Calls emit for each piece of the folded text: unchanged runs as they are, changed code points
// re-encoded.
template <typename Emit>
bool Fold(std::string_view key, Emit&& emit) {
  bool changed = false;
  size_t i = 0;
  while (i < key.size()) {
    auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x80) {
      const char c = base::Lower(key[i]);
      changed |= c != key[i];
      // The piece points at a local character, so emit has to copy it before returning.
      emit(std::string_view(&c, 1));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(key.data() + i),
                                          static_cast<utf8proc_ssize_t>(key.size() - i), &cp);
    if (n <= 0 || cp < 0) {
      // A byte that does not decode passes through alone and decoding resumes at the next byte, so
      // one bad byte cannot swallow valid text after it.
      emit(key.substr(i, 1));
      ++i;
      continue;
    }
    utf8proc_int32_t lower = utf8proc_tolower(cp);
    if (lower == cp) {
      emit(key.substr(i, static_cast<size_t>(n)));
    } else {
      // The lower-case form can differ in length: U+212A takes three bytes and becomes the
      // one-byte "k".
      changed = true;
      std::array<utf8proc_uint8_t, 4> buf{};
      utf8proc_ssize_t m = utf8proc_encode_char(lower, buf.data());
      emit(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(m)));
    }
    i += static_cast<size_t>(n);
  }
  return changed;
}

}  // namespace

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  Fold(key, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

bool IsFolded(std::string_view key) {
  bool plain = true;
  for (char c : key) {
    if (base::IsUpper(c) || static_cast<unsigned char>(c) >= 0x80) plain = false;
  }
  // Without capitals or non-ASCII bytes the answer is known; otherwise Fold runs with an emit that
  // discards the pieces, and only its changed flag counts.
  return plain || !Fold(key, [](std::string_view) {});
}

void FoldTreeKeys(Tree& tree) {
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
        // Offset and length are packed into one 64-bit id, offset in the upper half; the folded
        // location is packed the same way and unpacked below.
        uint64_t id = (uint64_t{e.keyOffset} << 32) | e.keyLength;
        auto it = done.find(id);
        if (it == done.end()) {
          std::string folded = FoldKey(key);
          uint64_t where = (uint64_t{tree.AppendText(folded)} << 32) | folded.size();
          it = done.emplace(id, where).first;
        }
        e.keyOffset = static_cast<uint32_t>(it->second >> 32);
        e.keyLength = static_cast<uint32_t>(it->second & 0xFFFFFFFF);
      }
      work.emplace_back(e, capitals);
    }
    // The tie rule: of keys that fold alike, one written with capitals sorts first and stays.
    std::stable_sort(work.begin(), work.end(), [&tree](const auto& a, const auto& b) {
      std::string_view ka = tree.KeyOf(a.first), kb = tree.KeyOf(b.first);
      if (ka != kb) return ka < kb;
      return a.second && !b.second;
    });
    uint32_t out = 0;
    for (const auto& item : work) {
      // Equal keys are adjacent after the sort, so comparing with the last kept entry is enough:
      // "Port" and "port" both read "port", and the former, sorted first, stays. Writing in place
      // is possible because work holds copies.
      if (out > 0 && tree.KeyOf(first[out - 1]) == tree.KeyOf(item.first)) continue;
      first[out++] = item.first;
    }
    node.count = out;
  }
}

}  // namespace config
