#include "dump/format.hpp"

#include <gtest/gtest.h>

#include "base/quote.hpp"

namespace {

TEST(QuoteKeyTest, EscapeTable) {
  const struct {
    std::string key;
    std::string quoted;
  } rows[] = {
      {"app1", R"("app1")"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"<b></>", R"("<b></>")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},   // é € 😀
      {"\xcc\x81", "\"\xcc\x81\""},                   // combining mark
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero-width space (format)
      {"\xef\xbf\xbf", R"("\uffff")"},                // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (format)
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},        // private use
      {"\xff", R"("\xff")"},                          // never valid
      {"\xc3", R"("\xc3")"},                          // cut short
      {"\xc3(", R"("\xc3(")"},                        // bad continuation
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"a\x80z", R"("a\x80z")"},                      // stray continuation
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(base::Quote(row.key), row.quoted);
  }
}

TEST(RoutineNameTest, DropsReturnTypeAndParameters) {
  const struct {
    const char* signature;
    const char* name;
  } rows[] = {
      {"void app::RunApplication()", "app::RunApplication"},
      {"app::RunApplication()::<lambda()>", "app::RunApplication"},
      {"int main()", "main"},
      {"virtual void {anonymous}::Foo_Test::TestBody()", "{anonymous}::Foo_Test::TestBody"},
      {"void (anonymous namespace)::Run(int)", "(anonymous namespace)::Run"},
      {"std::map<int, int> ns::Make(const std::string&)", "ns::Make"},
      {"const char* ns::Name()", "ns::Name"},
      {"const char *ns::Name()", "ns::Name"},
      {"void ns::Apply(F) [with F = int]", "ns::Apply"},
      {"void ns::Apply<int>(int)", "ns::Apply<int>"},
      {"bool ns::A::operator<(const ns::A&) const", "ns::A::operator<"},
      {"void ns::A::operator()() const", "ns::A::operator()"},
      {"ns::A::operator bool() const", "ns::A::operator bool"},
      {"ns::A::A()", "ns::A::A"},
      {"RunApplication", "RunApplication"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.signature);
    EXPECT_EQ(dump::RoutineName(row.signature), row.name);
  }
}

TEST(FileBaseNameTest, LastElement) {
  EXPECT_EQ(dump::FileBaseName("/a/b/application.cpp"), "application.cpp");
  EXPECT_EQ(dump::FileBaseName("application.cpp"), "application.cpp");
  EXPECT_EQ(dump::FileBaseName("dir/"), "");
}

}  // namespace
