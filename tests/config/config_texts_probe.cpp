// Reads configuration files and prints, for each, every value below the table "http": one line
// per value with its path, its kind and, for text, its bytes; used by scripts/yaml-differential.
//
//   config_texts_probe a.yaml b.yaml
//   doc a.yaml
//   val 68747470.726f7574657273.72.66 text 61206220   (path levels and text in hex)
//   err While parsing config: ...
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void Walk(const config::Value& value, const std::string& path) {
  switch (value.kind()) {
    case config::Kind::kTable:
      for (size_t i = 0; i < value.size(); ++i) {
        Walk(value.ValueAt(i), path + "." + Hex(value.KeyAt(i)));
      }
      return;
    case config::Kind::kList:
      for (size_t i = 0; i < value.size(); ++i) {
        Walk(value.At(i), path + "." + Hex(std::to_string(i)));
      }
      return;
    case config::Kind::kText:
      std::cout << "val " << path << " text " << Hex(value.AsText()) << "\n";
      return;
    default:
      std::cout << "val " << path << " other -\n";
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::cout << "doc " << argv[i] << "\n";
    config::Config cfg;
    if (auto err = cfg.LoadBytes(bytes.str())) {
      std::cout << "err " << err->message << "\n";
      continue;
    }
    Walk(cfg.Lookup("http"), Hex("http"));
  }
  return 0;
}
