// The error a configuration step reports: Load's result and, inside the library, the failure of
// every step that can fail (a config::Result). The code says which rule refused the input, for
// callers that branch and for tests; the message is the whole text the user sees.
//
//   if (std::optional<config::Error> error = cfg->Load()) Log(error->message);
//   if (error->code == config::ErrorCode::kDuplicateKey) ...
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace config {

enum class ErrorCode {
  kNotFound,         // no candidate file in the search directories
  kUnsupportedType,  // the file type is none of the known ones
  kSystem,           // opening or reading the file failed
  kNotRegularFile,   // a FIFO, a device, a socket, a directory
  kFileTooLarge,
  kEncoding,        // not valid UTF-8, UTF-16 or UTF-32, or a character YAML does not allow
  kSyntax,          // not YAML
  kParser,          // the YAML parser could not be set up
  kRootNotMapping,  // the document root is a sequence or a non-null scalar
  kDuplicateKey,    // a key written twice in one mapping
  kKeysCollide,     // two keys of a nested mapping that read alike once converted to text
  kCollectionKey,   // a mapping or a sequence used as a key
  kMergeValue,      // a merge key whose value is no mapping or sequence of mappings
  kTagMismatch,     // a scalar that does not read as its tag says
  kBinary,          // a !!binary scalar that is not Base64
  kUnknownAnchor,
  kRecursiveAlias,  // an alias inside the node it refers to
  kTooDeep,         // nesting past the depth limit
  kTooManyValues,   // more values after alias expansion than the limit
};

// `message` is the whole error text.
struct Error {
  ErrorCode code;
  std::string message;
};

// The result of a configuration step that yields a T, or nothing for T = void.
template <typename T>
using Result = base::Result<T, Error>;

inline base::Failure<Error> Fail(ErrorCode code, std::string message) {
  return base::Failure<Error>(Error{code, std::move(message)});
}

// The failure "line 3, column 7: <message>" at a position counted from 0, as YAML events carry
// it.
inline base::Failure<Error> FailAt(int line, int column, ErrorCode code, std::string_view message) {
  std::string text =
      "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) + ": ";
  text.append(message);
  return Fail(code, std::move(text));
}

}  // namespace config
