// The store through its public interface: the worked example with its look-up table, leaf keys
// and GetSubKeys, key levels, the file search on real files, the read-in and its error texts.
#include "config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/search.hpp"
#include "support/temp_dir.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWorkedExample = R"(HTTP:
  Routers:
    App1:
      rule: match-one
      service: 'backend-one'
    app2:
      rule: match-two
      priority: 10
      tags: [blue, green]
      note: ~
      extra: {}
log:
  level: info
)";

std::set<std::string> AsSet(const Keys& keys) {
  std::set<std::string> out;
  keys.ForEach([&out](size_t, const Key& key) { out.insert(key.Text()); });
  return out;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<Config> Make(const std::string& type = "yaml") {
    return NewConfig("config", type, dir_.string());
  }
  // Writes `content` to `name` below the directory, creating the directories on the way.
  void Write(const std::string& name, const std::string& content) {
    static_cast<void>(temp_.Write(name, content));
  }

  test::TempDir temp_;
  const std::filesystem::path dir_{temp_.Path()};
};

TEST(WorkedExampleTest, LookupTable) {
  Config cfg;
  ASSERT_FALSE(cfg.LoadBytes(kWorkedExample));
  EXPECT_EQ(cfg.Lookup("http.routers.app1.rule").AsText(), "match-one");
  EXPECT_EQ(cfg.Lookup("HTTP.Routers.App1.Service").AsText(), "backend-one");
  EXPECT_EQ(cfg.Lookup("http.routers.app2.priority").kind(), Kind::kInteger);
  EXPECT_EQ(cfg.Lookup("http.routers.app2.priority").AsInteger(), 10);
  Value tags = cfg.Lookup("http.routers.app2.tags");
  ASSERT_EQ(tags.kind(), Kind::kList);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags.At(0).AsText(), "blue");
  EXPECT_EQ(tags.At(1).AsText(), "green");
  EXPECT_EQ(cfg.Lookup("http.routers.app2.tags.1").AsText(), "green");
  EXPECT_EQ(cfg.Lookup("http.routers.app2.tags.+0").AsText(), "blue");
  EXPECT_TRUE(cfg.Lookup("http.routers.app2.tags.2").IsNone());
  EXPECT_TRUE(cfg.Lookup("http.routers.app2.tags.-1").IsNone());
  EXPECT_TRUE(cfg.Lookup("http.routers.app2.note").IsNone());
  Value extra = cfg.Lookup("http.routers.app2.extra");
  EXPECT_EQ(extra.kind(), Kind::kTable);
  EXPECT_EQ(extra.size(), 0u);
  EXPECT_TRUE(cfg.Lookup("http.routers.app3.rule").IsNone());
  Value log = cfg.Lookup("log");
  ASSERT_EQ(log.kind(), Kind::kTable);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.KeyAt(0), "level");
  EXPECT_EQ(log.Find("level").AsText(), "info");
  EXPECT_TRUE(cfg.Lookup("").IsNone());
  EXPECT_TRUE(cfg.Lookup("log.level.x").IsNone());
  // Bytes that are not UTF-8 are kept as they are while the rest of the key folds.
  EXPECT_TRUE(cfg.Lookup("LOG.\xffLEVEL").IsNone());
  EXPECT_TRUE(cfg.Lookup("log.level\xc3").IsNone());
}

TEST(WorkedExampleTest, GetSubKeys) {
  Config cfg;
  ASSERT_FALSE(cfg.LoadBytes(kWorkedExample));
  auto [first, keys] = cfg.GetSubKeys("HTTP.Routers");
  EXPECT_EQ(first, "HTTP.Routers");  // unchanged, not folded
  const std::set<std::string> want = {"app1.rule",     "app1.service", "app2.rule",
                                      "app2.priority", "app2.tags",    "app2.note"};
  EXPECT_EQ(AsSet(keys), want);
  EXPECT_EQ(keys.size(), want.size());
  EXPECT_EQ(AsSet(cfg.Keys), want);

  EXPECT_THROW(cfg.GetSubKeys("log.level"), std::runtime_error);
  EXPECT_EQ(AsSet(cfg.Keys), want);  // left as it was
  for (const char* missing : {"nothing", "http.routers.app2.note", "http.routers.app2.tags",
                              "http.routers.app2.priority", ""}) {
    SCOPED_TRACE(missing);
    EXPECT_THROW(cfg.GetSubKeys(missing), std::runtime_error);
  }
  try {
    cfg.GetSubKeys("log.level");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no configuration table at \"log.level\": found text");
  }
  auto [f2, empty] = cfg.GetSubKeys("http.routers.app2.extra");
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(cfg.Keys.empty());
}

TEST(LeafKeysTest, DottedKeysAndNestedPaths) {
  Config cfg;
  ASSERT_FALSE(cfg.LoadBytes(
      "http.routers:\n  a: {rule: dotted}\nhttp:\n  routers:\n    a: {rule: nested}\n    b: x\n"));
  // The key written with the dot is found first; its leaf keys are listed once each.
  EXPECT_EQ(cfg.Lookup("http.routers.a.rule").AsText(), "dotted");
  auto [first, keys] = cfg.GetSubKeys("http.routers");
  EXPECT_EQ(AsSet(keys), (std::set<std::string>{"a.rule"}));
  EXPECT_EQ(AsSet(cfg.LeafKeys()),
            (std::set<std::string>{"http.routers.a.rule", "http.routers.b"}));
  EXPECT_EQ(cfg.LeafKeys().size(), 2u);

  // Empty keys are levels too: a table under the empty root key lists ".", not "".
  ASSERT_FALSE(cfg.LoadBytes("1: : b\n\"\": :\n"));
  EXPECT_EQ(AsSet(cfg.LeafKeys()), (std::set<std::string>{".", "1."}));
  EXPECT_EQ(cfg.Lookup("1.").AsText(), "b");

  // A written key that leads nowhere falls back to the nested path.
  ASSERT_FALSE(cfg.LoadBytes("a.b: ~\na:\n  b:\n    c: 1\n"));
  EXPECT_EQ(cfg.Lookup("a.b.c").AsInteger(), 1);
  EXPECT_EQ(cfg.Lookup("a.b").kind(), Kind::kTable);
}

// The look-up as plainly written: for n from all remaining levels down to 1, the first n levels
// joined anew, then looked up exactly.
bool PlainIndex(const std::string& text, size_t length, size_t& index) {
  size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value =
        std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), uint64_t{1} << 40);
  }
  if (text[0] == '-' && value != 0) return false;
  index = static_cast<size_t>(value);
  return value < length;
}

Value PlainSearch(const Value& node, const std::vector<std::string>& levels, size_t begin) {
  if (begin == levels.size()) return node;
  if (node.kind() != Kind::kTable && node.kind() != Kind::kList) return {};
  for (size_t n = levels.size() - begin; n >= 1; --n) {
    std::string candidate;
    for (size_t i = 0; i < n; ++i) candidate += (i ? "." : "") + levels[begin + i];
    Value child;  // none for an absent key too
    size_t index = 0;
    if (node.kind() == Kind::kTable) {
      child = node.Find(candidate);
    } else if (PlainIndex(candidate, node.size(), index)) {
      child = node.At(index);
    }
    if (begin + n == levels.size()) {
      if (!child.IsNone()) return child;
    } else if (child.kind() == Kind::kTable || child.kind() == Kind::kList) {
      Value found = PlainSearch(child, levels, begin + n);
      if (!found.IsNone()) return found;
    }
  }
  return {};
}

Value PlainLookup(const Config& cfg, const std::string& key) {
  std::vector<std::string> levels;
  size_t start = 0;
  for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
    levels.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  levels.push_back(key.substr(start));
  return PlainSearch(cfg.Lookup("root"), levels, 0);
}

// Which value a look-up found: every table below "root" holds a unique "id", and every list and
// leaf a unique text, so equal descriptions mean the same node.
std::string Identify(const Value& v) {
  switch (v.kind()) {
    case Kind::kTable:
      return "table " + std::string(v.Find("id").AsText());
    case Kind::kList:
      return "list " + std::string(v.At(0).AsText());
    default:
      return std::string(KindName(v.kind())) + " " + std::string(v.AsText());
  }
}

// A random table in flow style whose keys, drawn from a small pool, often contain dots, so that
// written keys and nested paths spell the same dotted keys at several levels. Appends the dotted
// path of every value written to `paths`; `prefix` is the table's own path and a dot, or empty.
std::string RandomTable(std::mt19937& random, int depth, const std::string& prefix,
                        std::vector<std::string>& paths, int& serial) {
  static constexpr std::array kPool = {"a", "b", "a.b", "a.a", "b.a.b", "a.b.a", "0", "''"};
  std::string yaml = "{id: t" + std::to_string(serial++);
  for (const char* key : kPool) {
    if (random() % 2 != 0) continue;
    const std::string level = std::string(key) == "''" ? "" : key;
    const std::string here = prefix + level;
    paths.push_back(here);
    yaml += std::string(", ") + key + ": ";
    const auto pick = static_cast<unsigned>(random() % 20);
    if (depth > 0 && pick < 9) {
      yaml += RandomTable(random, depth - 1, here + ".", paths, serial);
    } else if (pick < 15) {
      yaml += "v" + std::to_string(serial++);
    } else if (pick < 17) {
      yaml += "~";
    } else {
      yaml += "[l" + std::to_string(serial++) + ", ";
      yaml += depth > 0 ? RandomTable(random, depth - 1, here + ".1.", paths, serial) : "x";
      yaml += "]";
    }
  }
  return yaml + "}";
}

TEST(LookupTest, AgreesWithThePlainSearch) {
  std::mt19937 random(20240307);
  std::vector<std::pair<std::string, std::vector<std::string>>> cases;  // yaml, keys

  // Random trees, with the path of every value written, variants of those, every key of up to
  // three levels over a few words, and longer random ones.
  const std::vector<std::string> words = {"a", "b", "0", "1", "+1", "-0", "id", "x", ""};
  for (int tree = 0; tree < 8; ++tree) {
    int serial = 0;
    std::vector<std::string> paths;
    const std::string yaml = "root: " + RandomTable(random, 6, "", paths, serial) + "\n";
    std::vector<std::string> keys;
    for (const auto& path : paths) {
      keys.insert(keys.end(), {path, path + ".id", path + ".x", path + ".0", path + ".a.b"});
      keys.push_back(path.substr(0, path.rfind('.') == std::string::npos ? 0 : path.rfind('.')));
    }
    std::vector<std::string> shorter = {""};
    for (int length = 1; length <= 3; ++length) {
      std::vector<std::string> longer;
      for (const auto& prefix : shorter) {
        for (const auto& word : words) {
          longer.push_back(length == 1 ? word : std::string(prefix).append(".").append(word));
        }
      }
      keys.insert(keys.end(), longer.begin(), longer.end());
      shorter = std::move(longer);
    }
    for (int i = 0; i < 1000; ++i) {
      std::string key = words[random() % 3];
      for (size_t n = 2 + random() % 12; n > 0; --n) key += "." + words[random() % 3];
      keys.push_back(key);
    }
    cases.emplace_back(yaml, keys);
  }

  // A chain 60 deep with written keys of two and three levels at several depths, each leading to
  // its own branch, and a none at the end.
  {
    std::string yaml = "root: ";
    std::string close;
    for (int level = 0; level < 60; ++level) {
      yaml += "{id: c" + std::to_string(level) + ", ";
      if (level % 15 == 7)
        yaml +=
            "a.a: {id: w" + std::to_string(level) + ", a: {id: d" + std::to_string(level) + "}}, ";
      if (level == 40) yaml += "a.a.a: {id: y, a: leaf}, ";
      yaml += "a: ";
      close += "}";
    }
    yaml += "~" + close + "\n";
    std::vector<std::string> keys;
    std::string key = "a";
    for (int level = 1; level <= 64; ++level, key += ".a") {
      keys.insert(keys.end(), {key, key + ".id", key + ".a.id"});
    }
    cases.emplace_back(yaml, keys);
  }

  // Tables shared through aliases, each holding the next one under "a" and under "a.a": the
  // plain search tries every way to split a key into those, and must agree on misses too.
  {
    std::string yaml = "n0: &n0 {id: s0, end: e0}\n";
    for (int i = 1; i <= 16; ++i) {
      const std::string prev = "*n" + std::to_string(i - 1);
      const std::string n = std::to_string(i);
      yaml.append("n").append(n).append(": &n").append(n).append(" {id: s").append(n);
      yaml.append(", a: ").append(prev).append(", a.a: ").append(prev).append("}\n");
    }
    yaml += "root: *n16\n";
    std::vector<std::string> keys;
    std::string key = "a";
    for (int level = 1; level <= 18; ++level, key += ".a") {
      keys.insert(keys.end(), {key, key + ".id", key + ".end", key + ".missing"});
    }
    cases.emplace_back(yaml, keys);
  }

  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    Config cfg;
    ASSERT_FALSE(cfg.LoadBytes(cases[c].first));
    size_t found = 0;
    for (const auto& key : cases[c].second) {
      const Value plain = PlainLookup(cfg, key);
      ASSERT_EQ(Identify(cfg.Lookup("root." + key)), Identify(plain)) << key;
      if (!plain.IsNone()) ++found;
    }
    // The keys reach into the tree, not only past it.
    EXPECT_GT(found, cases[c].second.size() / 20);
  }
}

TEST(KeyTest, LevelsAndIteration) {
  struct Case {
    const char* key;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"app1.rule", {"app1", "rule"}}, {"a..b", {"a", "", "b"}}, {"", {""}}, {".", {"", ""}},
      {"single", {"single"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Key key(c.key);
    std::vector<std::string> seen;
    key.ForEach([&](size_t idx, const KeyPart& part, bool isFirst) {
      EXPECT_EQ(idx, seen.size());
      EXPECT_EQ(isFirst, idx == 0);
      seen.push_back(part);
    });
    EXPECT_EQ(seen, c.parts);
    for (size_t i = 0; i < c.parts.size(); ++i) EXPECT_EQ(key.GetKeyPartByLevel(i), c.parts[i]);
    EXPECT_EQ(key.GetKeyPartByLevel(c.parts.size()), "");
  }
  Keys keys(std::vector<Key>{Key("a"), Key("b")});
  std::string order;
  keys.ForEach([&order](size_t idx, const Key& key) { order += std::to_string(idx) + key.Text(); });
  EXPECT_EQ(order, "0a1b");
}

TEST(KeysTest, CopiesShareUntilOneChanges) {
  Keys a(std::vector<Key>{Key("x")});
  Keys b = a;
  b.push_back(Key("y"));
  EXPECT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].Text(), "y");
  Keys empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  // A list that no other Keys shares grows in place: its keys move along as it grows and are
  // never copied, so a long key's text stays where it was.
  Keys alone;
  alone.push_back(Key(std::string(100, 'k')));
  const char* const text = alone[0].Text().data();
  for (int i = 0; i < 100; ++i) alone.push_back(Key(std::to_string(i)));
  EXPECT_EQ(alone[0].Text().data(), text);
}

TEST(ValueTest, AccessorsOfAnotherKindGiveEmptyResults) {
  Config cfg;
  ASSERT_FALSE(cfg.LoadBytes("t: text\ni: 5\nl: [1]\n"));
  Value t = cfg.Lookup("t");
  EXPECT_EQ(t.AsInteger(), 0);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.At(0).IsNone());
  EXPECT_TRUE(t.Find("x").IsNone());
  EXPECT_EQ(cfg.Lookup("i").AsText(), "");
  EXPECT_EQ(cfg.Lookup("l").KeyAt(0), "");
  Value none;
  EXPECT_EQ(none.kind(), Kind::kNone);
  EXPECT_EQ(none.AsText(), "");
  // A value keeps its tree alive after the configuration is replaced.
  ASSERT_FALSE(cfg.LoadBytes("other: 1\n"));
  EXPECT_EQ(t.AsText(), "text");
  EXPECT_EQ(KindName(Kind::kUnsigned), "unsigned integer");
  EXPECT_EQ(KindName(Kind::kTime), "point in time");
}

TEST(SearchDirTest, ExpansionAndCleaning) {
  base::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/dev";
    if (name == "APP") return "app";
    if (name == "EMPTY") return "";
    if (name == "V") return "v";
    return std::nullopt;
  };
  struct Case {
    const char* path;
    const char* dir;
  };
  const std::vector<Case> cases = {
      {"./assets/config", "/srv/app/assets/config"},
      {"assets//config/", "/srv/app/assets/config"},
      {"$HOME", "/home/dev"},
      {"$HOME/cfg", "/home/dev/cfg"},
      {"$HOMEX/cfg", "/cfg"},  // HOMEX is unset, so empty
      {"/opt/$APP/x", "/opt/app/x"},
      {"/opt/${APP}x", "/opt/appx"},
      {"/opt/${V}", "/opt/v"},  // a name of one letter in braces
      {"/opt/$APPx", "/opt"},
      {"/opt/$UNSET/y", "/opt/y"},
      {"/opt/$EMPTY", "/opt"},
      {"/opt/$/y", "/opt/$/y"},
      {"/opt/${}/y", "/opt/${}/y"},
      {"/opt/${APP", "/opt/${APP"},  // no closing brace: kept as written
      {"/opt/a$", "/opt/a$"},
      {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},
      {"..", "/srv"},
      {"../../../..", "/"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ResolveSearchDir(c.path, env, std::string("/srv/app")), c.dir);
  }
  // $HOME in front is replaced before the variables are expanded, so a "$" in the home
  // directory's own name is expanded too; elsewhere $HOME is one variable among the others.
  const base::EnvLookup dollarHome = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/$APP";
    if (name == "APP") return "app";
    return std::nullopt;
  };
  EXPECT_EQ(ResolveSearchDir("$HOME", dollarHome, std::nullopt), "/home/app");
  EXPECT_EQ(ResolveSearchDir("$HOME/cfg", dollarHome, std::nullopt), "/home/app/cfg");
  EXPECT_EQ(ResolveSearchDir("/x/$HOME", dollarHome, std::nullopt), "/x/home/$APP");
  EXPECT_EQ(ResolveSearchDir("rel", env, std::nullopt), "");
  EXPECT_EQ(ResolveSearchDir("/abs", env, std::nullopt), "/abs");
  EXPECT_EQ(CleanDirPath("a/../../b"), "../b");
  EXPECT_EQ(CleanDirPath(""), ".");
}

TEST(TypeFromPathTest, ExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"/etc/app/config.yaml", "yaml"}, {"config.json", "json"}, {"config", ""},
      {"/etc/app.d/config", ""},  // a dot in a directory is no extension
      {"app.d/config.ini", "ini"},      {"config.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TypeFromPath(c.path), c.type);
  }
}

TEST(NewConfigTest, SearchDirectoryIsAbsoluteAndUnique) {
  auto cfg = NewConfig("config", "yaml", "./assets/config");
  ASSERT_EQ(cfg->SearchDirs().size(), 1u);
  EXPECT_EQ(cfg->SearchDirs()[0], (fs::current_path() / "assets/config").string());
  EXPECT_TRUE(NewConfig("config", "yaml", "")->SearchDirs().empty());
}

TEST_F(ConfigFileTest, ExtensionOrderAndSkippedDirectories) {
  struct Case {
    std::vector<std::string> files;  // a trailing "/" makes a directory
    std::string type;
    const char* found;  // "" for not found
  };
  const std::vector<Case> cases = {
      {{"config.json", "config.yaml"}, "yaml", "config.json"},
      {{"config.yml", "config.yaml"}, "yaml", "config.yaml"},
      {{"config.ini", "config.env"}, "yaml", "config.env"},
      {{"config.json/", "config.yaml"}, "yaml", "config.yaml"},
      {{"config"}, "yaml", "config"},
      {{"config", "config.ini"}, "yaml", "config.ini"},
      {{"config"}, "", ""},  // the bare name only when a type is set
      {{"config.YAML"}, "yaml", ""},
      {{"config.txt", "Config.yaml"}, "yaml", ""},
      {{"config/"}, "yaml", ""},
      {{"config."}, "yaml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files[0] + " type " + c.type);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const std::string& f : c.files) {
      if (f.back() == '/') {
        fs::create_directories(dir_ / f);
      } else {
        Write(f, "a: 1\n");
      }
    }
    auto found = FindConfigFile({dir_.string()}, "config", !c.type.empty());
    if (*c.found == '\0') {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, (dir_ / c.found).string());
    }
  }
}

TEST_F(ConfigFileTest, SymlinksAreFollowed) {
  Write("real/target.txt", "a: linked\n");
  fs::create_symlink(dir_ / "real/target.txt", dir_ / "config.toml");
  fs::create_symlink(dir_ / "nowhere", dir_ / "config.json");  // dangling: absent
  fs::create_symlink(dir_ / "real", dir_ / "config.yaml");     // to a directory: skipped
  auto cfg = Make();
  ASSERT_FALSE(cfg->Load());
  EXPECT_EQ(cfg->FilePath(), (dir_ / "config.toml").string());
  EXPECT_EQ(cfg->Lookup("a").AsText(), "linked");
}

TEST_F(ConfigFileTest, LoadFindsDecodesAndRemembers) {
  Write("config.json", "{\"A\": {\"B\": [1, \"two\"]}}\n");
  Write("config.yaml", "other: 1\n");
  auto cfg = Make();
  ASSERT_FALSE(cfg->Load());
  EXPECT_EQ(cfg->Lookup("a.b.1").AsText(), "two");  // config.json, read as YAML
  // The remembered file is read again without a new search, even once it has gone.
  Write("config.json", "again: 2\n");
  ASSERT_FALSE(cfg->Load());
  EXPECT_EQ(cfg->Lookup("again").AsInteger(), 2);
  fs::remove(dir_ / "config.json");
  auto err = cfg->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "open " + (dir_ / "config.json").string() + ": No such file or directory");
  EXPECT_EQ(cfg->Lookup("again").AsInteger(), 2);  // unchanged after the error
}

TEST_F(ConfigFileTest, ErrorTexts) {
  // Not found: the name and the directories quoted.
  auto cfg = NewConfig("my\"cfg", "yaml", dir_.string());
  auto err = cfg->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Config File \"my\\\"cfg\" Not Found in \"[" + dir_.string() + "]\"");
  auto none = NewConfig("", "", "");
  err = none->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Config File \"config\" Not Found in \"[]\"");
  // A failed search remembers nothing: a file created later is found.
  Write("my\"cfg.yml", "k: v\n");
  EXPECT_FALSE(cfg->Load());

  // Unsupported type: from the configured type, or from the extension when none is set.
  Write("config.yaml", "a: 1\n");
  err = Make("YAML")->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Unsupported Config Type \"YAML\"");
  err = Make("x\ty")->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Unsupported Config Type \"x\\ty\"");
  auto untyped = Make("");
  EXPECT_FALSE(untyped->Load());  // type yaml from config.yaml
  // The parse error.
  Write("p/config.yaml", "- a\n");
  err = NewConfig("config", "yaml", (dir_ / "p").string())->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "While parsing config: line 1, column 1: the document root is not a mapping");
}

// What() of GetSubKeys("http.routers"), or "" when it succeeds.
std::string SubKeysFailure(Config& cfg) {
  try {
    cfg.GetSubKeys("http.routers");
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A configuration left empty by a failed read-in says why; one read in without routers does not.
TEST_F(ConfigFileTest, MissingTableSaysWhyTheConfigurationIsEmpty) {
  const std::string none = "no configuration table at \"http.routers\": found none";
  const std::string empty = none + " (the configuration is empty: ";
  struct Row {
    const char* name;
    const char* file;  // nullptr: no file at all
    const char* content;
    const char* type;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"missing file", nullptr, "", "yaml",
       empty + R"(Config File "config" Not Found in "[)" + dir_.string() + "]\")"},
      {"undecodable file", "config.yaml", "http:\n  routers: {a: 1\n  b: {{ x }}\n", "yaml",
       empty + "While parsing config: line 3, column 4: missing comma in flow mapping)"},
      {"unsupported type", "config.yaml", "http: {routers: {a: {rule: x}}}\n", "conf",
       empty + "Unsupported Config Type \"conf\")"},
      {"valid file without routers", "config.yaml", "log: {level: info}\n", "yaml", none},
      {"empty file", "config.yaml", "", "yaml", none},
      {"routers not a table", "config.yaml", "http: {routers: [a]}\n", "yaml",
       "no configuration table at \"http.routers\": found list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_ / "config.yaml");
    if (row.file) Write(row.file, row.content);
    auto cfg = Make(row.type);
    static_cast<void>(cfg->Load());
    EXPECT_EQ(SubKeysFailure(*cfg), row.want);
  }

  // The latest failure is told until a read-in succeeds; a failure after that leaves the
  // configuration as it was read, and is not told.
  fs::remove(dir_ / "config.yaml");
  auto cfg = Make();
  static_cast<void>(cfg->Load());
  Write("config.yaml", "a: [\n");
  static_cast<void>(cfg->Load());
  EXPECT_EQ(
      SubKeysFailure(*cfg),
      empty + "While parsing config: line 2, column 1: flow sequence without a closing bracket)");
  Write("config.yaml", "a: 1\n");
  ASSERT_FALSE(cfg->Load());
  EXPECT_EQ(SubKeysFailure(*cfg), none);
  Write("config.yaml", "a: [\n");
  ASSERT_TRUE(cfg->Load());
  EXPECT_EQ(SubKeysFailure(*cfg), none);
}

TEST_F(ConfigFileTest, EmptyFileGivesAnEmptyConfiguration) {
  Write("config.yaml", "");
  auto cfg = Make();
  EXPECT_FALSE(cfg->Load());
  EXPECT_TRUE(cfg->LeafKeys().empty());
  EXPECT_THROW(cfg->GetSubKeys("http.routers"), std::runtime_error);
}

TEST_F(ConfigFileTest, HostileFilesAreRefusedWithoutBlocking) {
  // A FIFO with no writer: opening it never blocks, and it is no regular file.
  ASSERT_EQ(::mkfifo((dir_ / "config.json").c_str(), 0600), 0);
  auto fifo = Make();
  auto err = fifo->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "read " + (dir_ / "config.json").string() + ": is a FIFO, not a regular file");
  fs::remove(dir_ / "config.json");

  // /dev/zero behind a symbolic link: found, then refused instead of read without end.
  fs::create_symlink("/dev/zero", dir_ / "config.json");
  err = Make()->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "read " + (dir_ / "config.json").string() +
                              ": is a character device, not a regular file");
  fs::remove(dir_ / "config.json");

  // A block device node, where this process may make one (a loop device, never read).
  if (::mknod((dir_ / "config.json").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    err = Make()->Load();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "read " + (dir_ / "config.json").string() +
                                ": is a block device, not a regular file");
    fs::remove(dir_ / "config.json");
  }

  // A file found once is read again on the next Load, even when it has become a directory.
  Write("config.json", "a: 1\n");
  auto again = Make();
  ASSERT_FALSE(again->Load());
  fs::remove(dir_ / "config.json");
  fs::create_directory(dir_ / "config.json");
  err = again->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "read " + (dir_ / "config.json").string() + ": is a directory, not a regular file");
  EXPECT_EQ(again->Lookup("a").AsInteger(), 1);
  fs::remove(dir_ / "config.json");

  // A file past the size limit; sparse, so the test writes nothing.
  {
    std::ofstream(dir_ / "config.json") << "a: 1\n";
    fs::resize_file(dir_ / "config.json", kMaxFileBytes + 1);
  }
  err = Make()->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "read " + (dir_ / "config.json").string() + ": file larger than 67108864 bytes");
  fs::resize_file(dir_ / "config.json", kMaxFileBytes);
  err = Make()->Load();  // at the limit it is read; its NUL padding is then refused
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message,
            "While parsing config: line 2, column 1: control character U+0000 is not allowed");
}

// A working directory longer than the first guess at its length.
TEST_F(ConfigFileTest, LongWorkingDirectory) {
  fs::path deep = dir_;
  while (deep.string().size() < 600) deep /= std::string(60, 'd');
  fs::create_directories(deep);
  const fs::path before = fs::current_path();
  fs::current_path(deep);
  auto cfg = NewConfig("config", "yaml", "assets");
  fs::current_path(before);
  ASSERT_EQ(cfg->SearchDirs().size(), 1u);
  EXPECT_EQ(cfg->SearchDirs()[0], (deep / "assets").string());
}

TEST_F(ConfigFileTest, UnreadableFileGivesTheSystemsError) {
  Write("config.yaml", "a: 1\n");
  fs::permissions(dir_ / "config.yaml", fs::perms::none);
  const std::string expected = "open " + (dir_ / "config.yaml").string() + ": Permission denied";
  if (::geteuid() != 0) {
    auto err = Make()->Load();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, expected);
    return;
  }
  // Permissions do not bind root: load in a child that has become an unprivileged user.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::array<int, 2> pipeFds{};
  ASSERT_EQ(::pipe(pipeFds.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto err = Make()->Load();
    const std::string message = err ? err->message : "loaded";
    const bool written =
        ::write(pipeFds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipeFds[1]);
  std::string message;
  std::array<char, 512> buffer{};
  ssize_t got = 0;
  while ((got = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0) {
    message.append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(message, expected);
}

}  // namespace
}  // namespace config
