// Quoting of text for people to read: error messages name a file or key, and the dump shows its
// keys, in one form.
//
//   base::Quote("a\tb\"c")  // "\"a\\tb\\\"c\""
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends `text` in double quotes: `"` and `\` get a backslash; BEL, BS, FF, LF, CR, HT and VT
// become \a \b \f \n \r \t \v; other controls, DEL and bytes outside valid UTF-8 become \xNN;
// code points that are not letters, marks, numbers, punctuation, symbols or the ASCII space
// become \uNNNN (\UNNNNNNNN above U+FFFF). Hex digits are lower case.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

}  // namespace base
