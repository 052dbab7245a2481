// The text of a YAML scalar made from its source bytes, for every style: flow scalars folded
// and unescaped, block scalars stripped of their indentation, folded and chomped. The source is
// one the parser has accepted; these functions only turn it into text.
//
//   config::UnfoldPlain("a\n  b")             // "a b"
//   config::BlockText("  x\n\n   y\n", {.folded = true}, 0)  // "x\n\n y\n"
#pragma once

#include <string>
#include <string_view>

namespace config {

// The text of a single-quoted scalar from its source between the quotes: '' is one quote, and
// line breaks fold (one break becomes a space, n+1 breaks n newlines; white space around breaks
// goes).
std::string UnfoldSingleQuoted(std::string_view raw);

// The text of a plain scalar from its source: line breaks fold as in a single-quoted scalar.
std::string UnfoldPlain(std::string_view raw);

// The text of a double-quoted scalar from its source between the quotes into `out`: escapes
// decoded (a surrogate pair written as two \u escapes is one character), line breaks folded,
// and an escaped line break removed together with the indentation after it, while the white
// space before it stays. False, with `out` unspecified, for an escape that is not YAML.
bool UnescapeDoubleQuoted(std::string_view raw, std::string& out);

// A block scalar's header: "|" or ">", then a chomping and an indentation indicator in either
// order.
struct BlockHeader {
  bool folded = false;
  char chomping = 0;  // '-' strips the final line breaks, '+' keeps them all, 0 keeps one
  int indent = 0;     // the indentation indicator, 0 when the indentation is detected
};

// Reads a header at the start of `text`. False when `text` does not start with one.
bool ReadBlockHeader(std::string_view text, BlockHeader& out);

// The text of a block scalar from `lines`, its source from the start of the line after the
// header to its end. `parentIndent` is the indentation of the block collection the scalar stands
// in (-1 outside any); it places the content only when the header gives an indentation. Line
// breaks (LF, CR LF or CR) become LF; a last line that ends the input counts as ended by one.
std::string BlockText(std::string_view lines, const BlockHeader& header, int parentIndent);

}  // namespace config
