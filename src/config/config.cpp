/*
 * Keeps a configuration as one shared, constant tree and answers dotted-key look-ups from it.
 * Loading goes from the search directories to a file path, then to bytes, then to a decoded tree,
 * which replaces the old one only when decoding succeeds. Each read-in result passes through one
 * function that remembers why nothing is loaded yet, and the sub-key query adds that reason to its
 * exception. Search directories must be added before the first load that has to find a file.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/env.hpp"
#include "base/quote.hpp"
#include "config/fold.hpp"
#include "config/search.hpp"
#include "config/tree.hpp"
#include "config/yaml_reader.hpp"

namespace config {

class Store {
 public:
  std::string name = "config";
  std::string type;
  std::vector<std::string> dirs;
  // Empty until a search succeeds; a non-empty path makes Load skip the search.
  std::string filePath;
  // Starts as the empty tree, so look-ups before any load need no null check.
  std::shared_ptr<const Tree> tree = Tree::Empty();
  // Until a read-in succeeds: the error of the latest one that failed, which is why the
  // configuration is empty. A failure after a success leaves the loaded configuration, so it is
  // not noted.
  std::string emptyBecause;
  bool loaded = false;

  // Notes a read-in's result and passes it on.
  std::optional<Error> Noted(std::optional<Error> result) {
    if (!result) {
      loaded = true;
      emptyBecause.clear();
    } else if (!loaded) {
      emptyBecause = result->message;
    }
    return result;
  }

  void AddSearchDir(const std::string& path) {
    // Resolved before the comparison, so duplicates are recognised by their final form and the
    // first one keeps its place in the order.
    std::string dir = ResolveSearchDir(path, base::ProcessEnv(), WorkingDir());
    for (const auto& d : dirs) {
      if (d == dir) return;
    }
    dirs.push_back(std::move(dir));
  }

  static std::optional<std::string> WorkingDir() {
    std::string buf(256, '\0');
    while (true) {
      if (::getcwd(buf.data(), buf.size())) {
        // getcwd ends the path with a NUL; the unused rest of the buffer is cut off.
        buf.resize(std::char_traits<char>::length(buf.c_str()));
        return buf;
      }
      // ERANGE means the buffer is too short, so it doubles from 256 bytes; the last attempt is
      // made with 2 MiB. Any other error gives up at once.
      if (errno != ERANGE || buf.size() > (size_t{1} << 20)) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
  }
};

namespace {

// With directories /a and /b the text ends in: Not Found in "[/a /b]".
std::string NotFoundText(const Store& store) {
  std::string list = "[";
  for (size_t i = 0; i < store.dirs.size(); ++i) {
    if (i) list.push_back(' ');
    list.append(store.dirs[i]);
  }
  list.push_back(']');
  return "Config File " + base::Quote(store.name) + " Not Found in " + base::Quote(list);
}

}  // namespace

Config::Config() : store_(std::make_unique<Store>()) {}
// Defined here, where Store is complete, because unique_ptr needs the full type to delete it.
Config::~Config() = default;

std::optional<Error> Config::Load() {
  Store& s = *store_;
  if (s.filePath.empty()) {
    std::optional<std::string> found = FindConfigFile(s.dirs, s.name, !s.type.empty());
    if (!found) return s.Noted(Error{ErrorCode::kNotFound, NotFoundText(s)});
    // Stored before the file is read, so a later Load returns to this same file even if this read
    // fails.
    s.filePath = std::move(*found);
  }
  // A type set explicitly wins over the one derived from the path.
  std::string type = s.type.empty() ? TypeFromPath(s.filePath) : s.type;
  if (!IsSupportedType(type)) {
    return s.Noted(
        Error{ErrorCode::kUnsupportedType, "Unsupported Config Type " + base::Quote(type)});
  }
  Result<std::string> bytes = ReadConfigFile(s.filePath, kMaxFileBytes);
  if (!bytes) return s.Noted(std::move(bytes.Error()));
  // Every supported type goes to the YAML reader: JSON is read as the YAML it is, and the other
  // formats have no reader of their own.
  return LoadBytes(*bytes);
}

std::optional<Error> Config::LoadBytes(std::string_view bytes) {
  Result<std::shared_ptr<Tree>> tree = DecodeYaml(bytes);
  if (!tree) {
    Error& error = tree.Error();
    return store_->Noted(Error{error.code, "While parsing config: " + error.message});
  }
  store_->tree = std::move(*tree);
  return store_->Noted(std::nullopt);
}

Value Config::Lookup(std::string_view key) const {
  // The tree's keys are folded, so the key asked for must be folded the same way to match.
  const std::string folded = FoldKey(key);
  const Tree& tree = *store_->tree;
  // Signed and wider than a node index, so that a negative result can mean not found.
  int64_t node = LookupNode(tree, tree.root, folded);
  if (node < 0) return {};
  return Tree::MakeValue(store_->tree, static_cast<uint32_t>(node));
}

std::pair<std::string, config::Keys> Config::GetSubKeys(const std::string& firstPart) {
  Value table = Lookup(firstPart);
  if (table.kind() != Kind::kTable) {
    std::string what = "no configuration table at " + base::Quote(firstPart) + ": found " +
                       std::string(KindName(table.kind()));
    if (!store_->emptyBecause.empty()) {
      what += " (the configuration is empty: " + store_->emptyBecause + ")";
    }
    throw std::runtime_error(what);
  }
  config::Keys keys = LeafKeysOf(*store_->tree, Tree::NodeOf(table));
  // Copied before the local list is moved into the result. The member hides the type of the same
  // name, hence the config:: qualifier on the type.
  Keys = keys;
  return {firstPart, std::move(keys)};
}

config::Keys Config::LeafKeys() const { return LeafKeysOf(*store_->tree, store_->tree->root); }

const std::vector<std::string>& Config::SearchDirs() const { return store_->dirs; }
const std::string& Config::FilePath() const { return store_->filePath; }

std::unique_ptr<Config> NewConfig(const std::string& name, const std::string& configType,
                                  const std::string& path) {
  auto cfg = std::make_unique<Config>();
  // An empty argument keeps the Store default: the name "config", no type, or no search directory.
  if (!name.empty()) cfg->store_->name = name;
  if (!configType.empty()) cfg->store_->type = configType;
  if (!path.empty()) cfg->store_->AddSearchDir(path);
  return cfg;
}

}  // namespace config
