#include <gtest/gtest.h>

TEST(AppRunnerTest, Placeholder) {}
