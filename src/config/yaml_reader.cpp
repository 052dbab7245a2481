#include "config/yaml_reader.hpp"

namespace config {

std::shared_ptr<Tree> DecodeYaml(std::string_view bytes, std::string& error,
                                 const ReaderLimits& limits) {
  static_cast<void>(bytes);
  static_cast<void>(limits);
  error.clear();
  return Tree::Empty();
}

}  // namespace config
