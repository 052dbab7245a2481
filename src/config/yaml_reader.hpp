// The YAML reader: decodes the bytes of a configuration file into a tree whose keys are all
// folded to lower case. Only the first document is read. Nothing is ever printed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "config/tree.hpp"

namespace config {

struct ReaderLimits {
  size_t maxDepth = 1000;          // nesting of collections, aliases expanded
  uint64_t maxNodes = 10'000'000;  // values after alias expansion
};

// The decoded tree, or nullptr with `error` set to a description of the fault that names its line
// and column.
std::shared_ptr<Tree> DecodeYaml(std::string_view bytes, std::string& error,
                                 const ReaderLimits& limits = {});

}  // namespace config
