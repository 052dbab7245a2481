// The store through its public interface: the worked example with its look-up table, leaf keys
// and GetSubKeys, key levels, the file search on real files, the read-in and its error texts.
#include "config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "base/quote.hpp"
#include "config/search.hpp"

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

// A fresh directory below the system's temporary directory, removed afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "config_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& content) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::unique_ptr<Config> Make(const std::string& type = "yaml") {
    return NewConfig("config", type, dir_.string());
  }
  fs::path dir_;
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

TEST(KeyTest, LevelsAndIteration) {
  struct Case {
    const char* key;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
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

TEST(QuoteTest, EscapesLikeTheErrorTextsNeed) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"config", "\"config\""},
      {"[/srv/app/assets/config]", "\"[/srv/app/assets/config]\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xC3\xA9 \xE2\x98\xBA", "\"caf\xC3\xA9 \xE2\x98\xBA\""},
      {"\xC2\xA0", "\"\\u00a0\""},      // no-break space is not printable
      {"\xC2\x85", "\"\\u0085\""},      // a C1 control
      {"\xE2\x80\x8B", "\"\\u200b\""},  // a format character
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base::Quote(c.in), c.out);
  }
}

TEST(SearchDirTest, ExpansionAndCleaning) {
  EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/dev";
    if (name == "APP") return "app";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  struct Case {
    const char* path;
    const char* dir;
  };
  const Case cases[] = {
      {"./assets/config", "/srv/app/assets/config"},
      {"assets//config/", "/srv/app/assets/config"},
      {"$HOME", "/home/dev"},
      {"$HOME/cfg", "/home/dev/cfg"},
      {"$HOMEX/cfg", "/cfg"},  // HOMEX is unset, so empty
      {"/opt/$APP/x", "/opt/app/x"},
      {"/opt/${APP}x", "/opt/appx"},
      {"/opt/$APPx", "/opt"},
      {"/opt/$UNSET/y", "/opt/y"},
      {"/opt/$EMPTY", "/opt"},
      {"/opt/$/y", "/opt/$/y"},
      {"/opt/${}/y", "/opt/${}/y"},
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
  EXPECT_EQ(ResolveSearchDir("rel", env, std::nullopt), "");
  EXPECT_EQ(ResolveSearchDir("/abs", env, std::nullopt), "/abs");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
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
  const Case cases[] = {
      {{"config.json", "config.yaml"}, "yaml", "config.json"},
      {{"config.ini", "config.env"}, "yaml", "config.env"},
      {{"config.json/", "config.yaml"}, "yaml", "config.yaml"},
      {{"config"}, "yaml", "config"},
      {{"config", "config.ini"}, "yaml", "config.ini"},
      {{"config"}, "", ""},  // the bare name only when a type is set
      {{"config.YAML"}, "yaml", ""},
      {{"config.txt", "Config.yaml"}, "yaml", ""},
      {{"config/"}, "yaml", ""},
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
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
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
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    message.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(message, expected);
}

}  // namespace
}  // namespace config
