// The configuration store: finds one YAML file by name in its search directories, reads it into
// an immutable tree with every key folded to lower case, and answers look-ups by dotted key.
//
//   auto cfg = config::NewConfig("config", "yaml", "./assets/config");
//   static_cast<void>(cfg->Load());  // a missing file leaves the configuration empty
//   auto [prefix, keys] = cfg->GetSubKeys("http.routers");
//   config::Value rule = cfg->Lookup("http.routers.app1.rule");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "config/keys.hpp"
#include "config/value.hpp"

namespace config {

// The largest configuration file read, in bytes (64 MiB). A larger file is refused.
inline constexpr size_t kMaxFileBytes = size_t{64} << 20;

class Store;  // internal

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Reads the configuration file: searches the directories unless a file was found before, reads
  // the file whole and decodes it as YAML. On success the new tree replaces the configuration; on
  // any error the configuration stays as it was and the error text is returned.
  [[nodiscard]] std::optional<Error> Load();

  // Decodes `bytes` as a YAML configuration and, on success, makes it the configuration, as Load
  // does after reading the file. Errors are Load's parse errors.
  [[nodiscard]] std::optional<Error> LoadBytes(std::string_view bytes);

  // Returns firstPart unchanged and the leaf keys of the table at firstPart, and stores them in
  // Keys. Throws std::runtime_error when there is no table at firstPart (absent, null, or any
  // other kind); Keys is then left as it was. While no read-in has succeeded, what() also carries
  // the error of the latest failed one, which is why the configuration is empty:
  //   no configuration table at "http.routers": found none (the configuration is empty: ...)
  // The keys come in no defined order.
  std::pair<std::string, config::Keys> GetSubKeys(const std::string& firstPart);

  // The value at a dotted key, or none. The longest written key wins, so "a.b" written with a dot
  // is found before the nested path a -> b; list elements are reached by number. Never fails.
  Value Lookup(std::string_view key) const;

  // Every leaf key of the whole configuration.
  config::Keys LeafKeys() const;

  // The search directories, in the order they were added, and the file the last successful
  // search found (empty before one).
  const std::vector<std::string>& SearchDirs() const;
  const std::string& FilePath() const;

  config::Keys Keys;  // the list most recently returned by GetSubKeys

 private:
  friend std::unique_ptr<Config> NewConfig(const std::string& name, const std::string& configType,
                                           const std::string& path);
  std::unique_ptr<Store> store_;
};

// A Config whose file name is `name` (when not empty, else "config"), whose file type is
// `configType` (when not empty; a type makes the bare file name a candidate), and whose one
// search directory is `path` made absolute ($HOME and $NAME expanded, cleaned) when not empty.
std::unique_ptr<Config> NewConfig(const std::string& name, const std::string& configType,
                                  const std::string& path);

}  // namespace config
