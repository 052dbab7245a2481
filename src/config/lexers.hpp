// Lexers for the forms a scalar's text can take: integers, floats, points in time and Base64.
// Each reads one whole text and knows nothing of tags, styles or which form a text should take.
//
//   config::Integer n;
//   config::ParseInteger("0x1_0", n);  // true, n.bits == 16
//   config::Time t;
//   config::ParseTime("2001-12-14T21:59:43.10-05:00", t);  // true, t.offsetSeconds == -18000
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/value.hpp"

namespace config {

// An integer as read: its value in two's complement, and whether it is above the largest signed
// value, so that only an unsigned integer holds it.
struct Integer {
  uint64_t bits = 0;
  bool isUnsigned = false;
};

// Decimal, 0x hexadecimal, 0o octal, 0b binary, and octal after a leading 0 (012 is ten, 09 no
// integer); an optional sign; "_" removed first. False out of the range of 64 bits.
bool ParseInteger(std::string_view text, Integer& out);

// A decimal float with an optional sign and exponent; "_" removed first; no infinities. Out of
// range values become infinities or zero by their magnitude.
bool ParseFloat(std::string_view text, double& out);

// A decimal float as written: no sign, "_" not removed.
bool ParseUnsignedFloat(std::string_view text, double& out);

// The .inf, -.inf and .nan forms.
bool ParseSpecialFloat(std::string_view text, double& out);

// A date ("2001-12-14"), or a date and a time of day with an optional fraction, joined by "T"
// or "t" and followed by a zone ("Z", "+01:30"), or joined by a space and followed by none.
bool ParseTime(std::string_view text, Time& out);

// Standard Base64 with padding; ASCII white space is skipped. False when not valid Base64.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace config
