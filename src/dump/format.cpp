/*
 * Reduces a function signature to the routine's qualified name, in one left-to-right scan that
 * tracks bracket depth, and a path to its last element.
 */
#include "dump/format.hpp"

#include "base/ascii.hpp"

namespace dump {

std::string RoutineName(std::string_view signature) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)";
  constexpr std::string_view kOperator = "operator";
  size_t depth = 0;
  size_t nameStart = 0;
  for (size_t i = 0; i < signature.size(); ++i) {
    const std::string_view rest = signature.substr(i);
    if (rest.starts_with(kAnonymous)) {
      // Steps over the whole marker, whose bracket would otherwise be taken for the parameter
      // list: "void (anonymous namespace)::Run()" gives "(anonymous namespace)::Run".
      i += kAnonymous.size() - 1;
      continue;
    }
    if (depth == 0 && rest.starts_with(kOperator) &&
        (i == 0 || !base::IsWordChar(signature[i - 1])) &&
        (rest.size() == kOperator.size() || !base::IsWordChar(rest[kOperator.size()]))) {
      // The operator's own symbol may hold brackets: skip to its parameter list.
      size_t j = i + kOperator.size();
      while (j < signature.size() && signature[j] == ' ') ++j;
      // The call operator's own brackets belong to the name: "bool A::operator()(int)" gives
      // "A::operator()".
      if (signature.substr(j).starts_with("()")) j += 2;
      while (j < signature.size() && signature[j] != '(') ++j;
      i = j - 1;
      continue;
    }
    const char c = signature[i];
    if (c == '(' && depth == 0) {
      // A '*' or '&' written against the name belongs to the return type: "char *Find()" gives
      // "Find".
      std::string_view name = signature.substr(nameStart, i - nameStart);
      while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
      return std::string(name.empty() ? signature : name);
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      // The name starts after the last space outside brackets, so the space in "std::map<int, int>
      // app::F()" does not count.
      nameStart = i + 1;
    }
  }
  return std::string(signature);
}

std::string_view FileBaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace dump
