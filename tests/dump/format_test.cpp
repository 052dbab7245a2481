/*
 * Checks two string helpers by direct calls with fixed inputs: one cuts a function signature down
 * to its qualified name, the other cuts a path down to its last element. The tests share no state
 * and need no order.
 */
#include "dump/format.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RoutineNameTest, DropsReturnTypeAndParameters) {
  struct Row {
    const char* signature;
    const char* name;
  };
  // Cutting at the first parenthesis is not enough: "void (anonymous namespace)::Run(int)" would
  // leave "void ", and "operator()()" would lose part of its name.
  const std::vector<Row> rows = {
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
  // Nothing follows the last slash, so the result is empty, not "dir".
  EXPECT_EQ(dump::FileBaseName("dir/"), "");
}

}  // namespace
