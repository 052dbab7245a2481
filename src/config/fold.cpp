#include "config/fold.hpp"

#include <utf8proc.h>

#include <array>

#include "base/ascii.hpp"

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
      emit(std::string_view(&c, 1));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(key.data() + i),
                                          static_cast<utf8proc_ssize_t>(key.size() - i), &cp);
    if (n <= 0 || cp < 0) {
      emit(key.substr(i, 1));
      ++i;
      continue;
    }
    utf8proc_int32_t lower = utf8proc_tolower(cp);
    if (lower == cp) {
      emit(key.substr(i, static_cast<size_t>(n)));
    } else {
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
  return plain || !Fold(key, [](std::string_view) {});
}

}  // namespace config
