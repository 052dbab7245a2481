#include "config/scalar.hpp"

#include <array>
#include <bit>

#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "config/lexers.hpp"

namespace config {

namespace {

using base::OneOf;

bool IsNullForm(std::string_view t) { return OneOf(t, {"", "~", "null", "Null", "NULL"}); }

Scalar MakeFloat(double d) {
  Scalar s;
  s.kind = Kind::kFloat;
  // Stores the bit pattern, not a converted number; readers have to bit_cast it back, as KeyText
  // does.
  s.bits = std::bit_cast<uint64_t>(d);
  return s;
}

Scalar MakeBool(bool b) {
  Scalar s;
  s.kind = Kind::kBoolean;
  s.bits = b ? 1 : 0;
  return s;
}

Scalar MakeInteger(const Integer& n) {
  Scalar s;
  s.kind = n.isUnsigned ? Kind::kUnsigned : Kind::kInteger;
  s.bits = n.bits;
  return s;
}

// The words of the two booleans, for plain scalars and for !!bool alike.
bool ReadBoolWord(std::string_view t, Scalar& out) {
  if (OneOf(t, {"true", "True", "TRUE"})) {
    out = MakeBool(true);
    return true;
  }
  if (OneOf(t, {"false", "False", "FALSE"})) {
    out = MakeBool(false);
    return true;
  }
  return false;
}

bool ReadNullWord(std::string_view t, Scalar& out) {
  if (!IsNullForm(t)) return false;
  out.kind = Kind::kNone;
  return true;
}

bool ReadSpecialFloat(std::string_view t, Scalar& out) {
  double d = 0;
  if (!ParseSpecialFloat(t, d)) return false;
  out = MakeFloat(d);
  return true;
}

// A float that begins with its point; "_" is not removed from it.
bool ReadPointFloat(std::string_view t, Scalar& out) {
  double d = 0;
  if (!ParseUnsignedFloat(t, d)) return false;
  out = MakeFloat(d);
  return true;
}

bool ReadTime(std::string_view t, Scalar& out) {
  if (!ParseTime(t, out.time)) return false;
  out.kind = Kind::kTime;
  return true;
}

bool ReadInteger(std::string_view t, Scalar& out) {
  Integer n;
  if (!ParseInteger(t, n)) return false;
  out = MakeInteger(n);
  return true;
}

bool ReadFloatForm(std::string_view t, Scalar& out) {
  double d = 0;
  if (!ParseFloat(t, d)) return false;
  out = MakeFloat(d);
  return true;
}

// The forms a plain scalar without a tag can take besides text, tried in this order; each is
// tried only on a text that begins with one of its first characters.
struct PlainForm {
  std::string_view firsts;
  bool (*read)(std::string_view text, Scalar& out);
};
constexpr std::array<PlainForm, 7> kPlainForms = {{
    {"~nN", ReadNullWord},
    {"tTfF", ReadBoolWord},
    {".+-", ReadSpecialFloat},
    {".", ReadPointFloat},
    {"0123456789", ReadTime},
    {"0123456789+-", ReadInteger},
    {"0123456789+-", ReadFloatForm},
}};

// For each first byte, the forms it can begin: bit i for kPlainForms[i]. Most plain scalars are
// words whose first byte begins none, and stay text at once.
constexpr auto kFormsByFirst = [] {
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < kPlainForms.size(); ++i) {
    for (char c : kPlainForms[i].firsts) table[static_cast<unsigned char>(c)] |= 1u << i;
  }
  return table;
}();

}  // namespace

Scalar ResolvePlain(std::string_view t) {
  Scalar s;
  if (t.empty()) {
    s.kind = Kind::kNone;
    return s;
  }
  const uint8_t forms = kFormsByFirst[static_cast<unsigned char>(t[0])];
  if (forms == 0) return s;
  for (size_t i = 0; i < kPlainForms.size(); ++i) {
    if ((forms & (1u << i)) && kPlainForms[i].read(t, s)) return s;
  }
  return Scalar{};
}

Tag ClassifyTag(std::string_view tag) {
  if (tag.empty() || tag == "!") return Tag::kNone;
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (!tag.starts_with(kPrefix)) return Tag::kOther;
  std::string_view name = tag.substr(kPrefix.size());
  if (name == "str") return Tag::kStr;
  if (name == "binary") return Tag::kBinary;
  if (name == "int") return Tag::kInt;
  if (name == "float") return Tag::kFloat;
  if (name == "bool") return Tag::kBool;
  if (name == "null") return Tag::kNull;
  if (name == "timestamp") return Tag::kTimestamp;
  return Tag::kOther;
}

bool ResolveTagged(Tag tag, std::string_view text, Scalar& out) {
  out = Scalar{};
  double d = 0;
  Integer n;
  switch (tag) {
    case Tag::kInt:
      return !text.empty() && ReadInteger(text, out);
    case Tag::kFloat:
      // An integer reads as the plain integer would (012 is ten), then becomes a float.
      if (!text.empty() && ParseInteger(text, n)) {
        out = MakeFloat(n.isUnsigned ? static_cast<double>(n.bits)
                                     : static_cast<double>(static_cast<int64_t>(n.bits)));
        return true;
      }
      if (ParseSpecialFloat(text, d) || ParseFloat(text, d)) {
        out = MakeFloat(d);
        return true;
      }
      return false;
    case Tag::kBool:
      return ReadBoolWord(text, out);
    case Tag::kNull:
      out.kind = Kind::kNone;
      return IsNullForm(text);
    case Tag::kTimestamp:
      out.kind = Kind::kTime;
      return ParseTime(text, out.time);
    default:
      return false;
  }
}

namespace {

// The failures are built apart, so that the common path carries none of their weight.
[[gnu::noinline]] base::Failure<Error> TagMismatch(std::string_view text, std::string_view tag) {
  return Fail(ErrorCode::kTagMismatch,
              "cannot read " + base::Quote(text) + " as " + std::string(tag));
}

[[gnu::noinline]] base::Failure<Error> InvalidBinary() {
  return Fail(ErrorCode::kBinary, "invalid !!binary value");
}

}  // namespace

Result<Resolved> Resolve(std::string_view tagText, Style style, std::string_view text,
                         std::string& storage) {
  Resolved r;
  r.text = text;
  const Tag tag = ClassifyTag(tagText);
  switch (tag) {
    case Tag::kNone:
      if (style != Style::kPlain) return r;
      r.scalar = ResolvePlain(text);
      r.merge = text == "<<";
      return r;
    case Tag::kBinary:
      if (!DecodeBase64(text, storage)) return InvalidBinary();
      r.text = storage;
      return r;
    case Tag::kInt:
    case Tag::kFloat:
    case Tag::kBool:
    case Tag::kNull:
    case Tag::kTimestamp:
      if (!ResolveTagged(tag, text, r.scalar)) return TagMismatch(text, tagText);
      return r;
    default:
      return r;
  }
}

}  // namespace config
