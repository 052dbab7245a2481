// Scalar resolution: what kind of value a YAML scalar becomes, from its text, its style and its
// tag. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "config/value.hpp"
#include "config/yaml_events.hpp"

namespace config {

struct Scalar {
  Kind kind = Kind::kText;
  uint64_t bits = 0;  // integer, unsigned and boolean values; a float's bits
  Time time;
};

// What a scalar resolves to: its kind, and the text it keeps when it is text.
struct Resolved {
  Scalar scalar;
  std::string_view text;  // the written text, or the decoded bytes of a !!binary scalar
  bool merge = false;     // the merge key: "<<" written plain and without a tag
};

// Resolves one scalar from its full tag text (empty when it has none), its style and its text;
// only a plain scalar without a tag is resolved by its text.
// `storage` holds decoded bytes the result's text points to. Fails with kTagMismatch when the
// text does not read as the standard tag says ("cannot read \"abc\" as tag:yaml.org,2002:int"),
// and with kBinary for a !!binary text that is not Base64; the message names no position.
Result<Resolved> Resolve(std::string_view tag, Style style, std::string_view text,
                         std::string& storage);

// The kind a plain scalar without a tag resolves to. Text means the scalar keeps its text.
Scalar ResolvePlain(std::string_view text);

enum class Tag { kNone, kStr, kBinary, kInt, kFloat, kBool, kNull, kTimestamp, kOther };

// The tag of a scalar, from its full text ("tag:yaml.org,2002:int", "!", "!local"). A bare "!"
// counts as no tag.
Tag ClassifyTag(std::string_view tag);

// Resolves `text` under one of the tags that force a kind (int, float, bool, null, timestamp).
// False when the text does not fit the tag.
bool ResolveTagged(Tag tag, std::string_view text, Scalar& out);

}  // namespace config
