// The text pieces of the dump, as pure functions: key quoting and the parts of the header.
//
//   dump::QuoteKey("a\tb")                                 // "\"a\\tb\""
//   dump::RoutineName("void app::RunApplication()")        // "app::RunApplication"
//   dump::FileBaseName("/src/app/application.cpp")         // "application.cpp"
#pragma once

#include <string>
#include <string_view>

namespace dump {

// Appends `key` in double quotes: `"` and `\` get a backslash; BEL, BS, FF, LF, CR, HT and VT
// become \a \b \f \n \r \t \v; other controls, DEL and bytes outside valid UTF-8 become \xNN;
// code points that are not letters, marks, numbers, punctuation, symbols or the ASCII space
// become \uNNNN (\UNNNNNNNN above U+FFFF). Hex digits are lower case.
void AppendQuotedKey(std::string& out, std::string_view key);
std::string QuoteKey(std::string_view key);

// The qualified name of a routine from a compiler's function signature: the return type, the
// parameter list and anything after it are dropped, so "void app::RunApplication()" and
// "app::RunApplication()::<lambda()>" both give "app::RunApplication". Text without a parameter
// list is returned as it is.
std::string RoutineName(std::string_view signature);

// The last element of a path: everything after the last '/'.
std::string_view FileBaseName(std::string_view path);

}  // namespace dump
