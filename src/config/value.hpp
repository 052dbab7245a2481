// A configuration value: text, a number, a boolean, a point in time, a list, a table, or none.
// A Value is a cheap handle into the tree it came from and keeps that tree alive.
//
//   config::Value v = cfg->Lookup("http.routers.app1.rule");
//   if (v.kind() == config::Kind::kText) use(v.AsText());
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace config {

enum class Kind { kNone, kText, kInteger, kUnsigned, kFloat, kBoolean, kTime, kList, kTable };

// "none", "text", "integer", "unsigned integer", "float", "boolean", "point in time", "list",
// "table".
std::string_view KindName(Kind kind);

// A point in time: seconds and nanoseconds since 1970-01-01T00:00:00Z, and the zone offset east
// of UTC it was written with (0 when none was written).
struct Time {
  int64_t seconds = 0;
  int32_t nanos = 0;
  int32_t offsetSeconds = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

class Tree;  // the store's immutable tree; internal

class Value {
 public:
  Value() = default;  // none

  Kind kind() const;
  bool IsNone() const { return kind() == Kind::kNone; }

  // Each accessor answers for its own kind only and gives an empty or zero result otherwise.
  std::string_view AsText() const;
  int64_t AsInteger() const;
  uint64_t AsUnsigned() const;
  double AsFloat() const;
  bool AsBoolean() const;
  Time AsTime() const;

  // The number of elements of a list or entries of a table; 0 for every other kind.
  size_t size() const;
  // Element `i` of a list; none when out of range or not a list.
  Value At(size_t i) const;
  // Entry `i` of a table, entries ordered by key; empty key and none when out of range.
  std::string_view KeyAt(size_t i) const;
  Value ValueAt(size_t i) const;
  // The entry of a table under exactly `key` (keys are lower case); none when absent.
  Value Find(std::string_view key) const;

 private:
  friend class Tree;
  Value(std::shared_ptr<const Tree> tree, uint32_t node) : tree_(std::move(tree)), node_(node) {}

  std::shared_ptr<const Tree> tree_;
  uint32_t node_ = 0;
};

}  // namespace config
