// A read-in during which an allocation fails: the failure reaches the caller as std::bad_alloc,
// the configuration stays as it was, and (under the address sanitizer's leak check) nothing the
// read had taken, the YAML library's parser, diagnostics and events included, is left behind.
// Its own program, since it replaces the global operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "config/config.hpp"

namespace {

// The allocation that fails: the n-th from now, or none while negative.
long failAfter = -1;

void* Allocate(std::size_t size) {
  if (failAfter >= 0 && failAfter-- == 0) throw std::bad_alloc();
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

TEST(AllocationFailureTest, EveryFailingAllocationLeavesTheConfigurationAsItWas) {
  // Anchors, a merge, keys that become text, a binary scalar and a list: every kind of step.
  constexpr const char* kYaml =
      "base: &b {x: 1, Y: 2}\n"
      "http:\n"
      "  routers:\n"
      "    app1: {<<: *b, rule: '/one', 1: a, 2.5: b}\n"
      "    list: [a, b, !!binary aGVsbG8=]\n";
  config::Config cfg;
  ASSERT_FALSE(cfg.LoadBytes("before: kept\n"));
  long failures = 0;
  for (long n = 0; n < 100000; ++n) {
    std::optional<config::Error> error;
    bool threw = false;
    failAfter = n;
    try {
      error = cfg.LoadBytes(kYaml);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    failAfter = -1;
    if (!threw) {
      ASSERT_FALSE(error) << error->message;
      break;
    }
    ++failures;
    ASSERT_EQ(cfg.Lookup("before").AsText(), "kept") << "allocation " << n;
  }
  EXPECT_GT(failures, 10);
  EXPECT_EQ(cfg.Lookup("http.routers.app1.rule").AsText(), "/one");
  EXPECT_EQ(cfg.Lookup("http.routers.app1.y").AsInteger(), 2);
}

}  // namespace
