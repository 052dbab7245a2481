/*
 * Guesses a media type from the opening bytes of a body. Signatures are tried in table order,
 * first the main table, then the MP4 check, then the late table; if none fits, a scan for control
 * bytes chooses between plain text and binary data. To avoid comparing each signature, tables
 * built at compile time map a first byte to a bit set of the signatures that could match, and
 * FirstMatch runs the full comparison on those alone.
 */
#include "helper/http/sniff.hpp"

#include <array>
#include <bit>
#include <cstdint>

#include "base/ascii.hpp"

namespace helper::http {
namespace {

// Vertical tab (0x0B) is not among these; IsBinaryByte counts it as binary.
bool IsSniffSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == 0x0c || b == '\r' || b == ' ';
}

// For kHtml the kind alone makes the match skip whitespace and ignore letter case; its skipSpace
// value is not read.
struct Signature {
  enum Kind { kExact, kMasked, kHtml } kind;
  // Must not be empty, as CanOpen reads its first byte. A pattern or mask holding a zero byte
  // needs the sv suffix, because a plain literal would end at the first zero. Under a mask,
  // pattern bits outside the mask must be zero, or the signature can never match.
  std::string_view pattern;
  std::string_view mask;  // kMasked only, as long as the pattern
  bool skipSpace;         // kMasked only: match after leading whitespace
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The signature table, in the order in which it is tried.
constexpr auto kSignatures = std::to_array<Signature>({
    {Signature::kHtml, "<!DOCTYPE HTML", {}, true, kHtml},
    {Signature::kHtml, "<HTML", {}, true, kHtml},
    {Signature::kHtml, "<HEAD", {}, true, kHtml},
    {Signature::kHtml, "<SCRIPT", {}, true, kHtml},
    {Signature::kHtml, "<IFRAME", {}, true, kHtml},
    {Signature::kHtml, "<H1", {}, true, kHtml},
    {Signature::kHtml, "<DIV", {}, true, kHtml},
    {Signature::kHtml, "<FONT", {}, true, kHtml},
    {Signature::kHtml, "<TABLE", {}, true, kHtml},
    {Signature::kHtml, "<A", {}, true, kHtml},
    {Signature::kHtml, "<STYLE", {}, true, kHtml},
    {Signature::kHtml, "<TITLE", {}, true, kHtml},
    {Signature::kHtml, "<B", {}, true, kHtml},
    {Signature::kHtml, "<BODY", {}, true, kHtml},
    {Signature::kHtml, "<BR", {}, true, kHtml},
    {Signature::kHtml, "<P", {}, true, kHtml},
    {Signature::kHtml, "<!--", {}, true, kHtml},
    {Signature::kMasked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Signature::kExact, "%PDF-", {}, false, "application/pdf"},
    {Signature::kExact, "%!PS-Adobe-", {}, false, "application/postscript"},
    {Signature::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"},
    {Signature::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"},
    {Signature::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false,
     "text/plain; charset=utf-8"},
    {Signature::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Signature::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Signature::kExact, "BM", {}, false, "image/bmp"},
    {Signature::kExact, "GIF87a", {}, false, "image/gif"},
    {Signature::kExact, "GIF89a", {}, false, "image/gif"},
    {Signature::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Signature::kExact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Signature::kExact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    {Signature::kMasked, ".snd", "\xFF\xFF\xFF\xFF", false, "audio/basic"},
    {Signature::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Signature::kMasked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Signature::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {Signature::kMasked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
     "audio/midi"},
    {Signature::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Signature::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
});

// Tried after the table above: the MP4 box, then WebM, fonts and archives.
constexpr auto kLateSignatures = std::to_array<Signature>({
    {Signature::kExact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    {Signature::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Signature::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Signature::kExact, "OTTO", {}, false, "font/otf"},
    {Signature::kExact, "ttcf", {}, false, "font/collection"},
    {Signature::kExact, "wOFF", {}, false, "font/woff"},
    {Signature::kExact, "wOF2", {}, false, "font/woff2"},
    {Signature::kExact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Signature::kExact, "PK\x03\x04", {}, false, "application/zip"},
    {Signature::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Signature::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Signature::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
});

bool Matches(const Signature& signature, std::string_view data, std::size_t firstNonSpace) {
  switch (signature.kind) {
    case Signature::kExact:
      // substr shortens itself to the data, so a body shorter than the pattern compares unequal
      // without a size check.
      return data.substr(0, signature.pattern.size()) == signature.pattern;
    case Signature::kMasked: {
      if (signature.skipSpace) data.remove_prefix(firstNonSpace);
      if (data.size() < signature.pattern.size()) return false;
      for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
        // All three are plain char and widen to int alike, so high bytes compare correctly: where
        // char is signed, 0xFE is -2, and -2 & -1 is -2 again. A zero mask byte accepts any data
        // byte, such as the four size bytes after "RIFF".
        if ((data[i] & signature.mask[i]) != signature.pattern[i]) return false;
      }
      return true;
    }
    case Signature::kHtml: {
      data.remove_prefix(firstNonSpace);
      const std::string_view pattern = signature.pattern;
      // One byte more than the pattern is needed for the check of the tag's end, so a body of just
      // "<A" does not match.
      if (data.size() < pattern.size() + 1) return false;
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = data[i];
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only against a capital in
        // the pattern, since it would also change other characters: '1' (0x31) would become 0x11
        // and "<H1" could not match.
        if (base::IsUpper(pattern[i])) c = static_cast<char>(c & 0xDF);
        if (c != pattern[i]) return false;
      }
      // The tag must end here.
      const char next = data[pattern.size()];
      // This keeps short tags from claiming longer ones: "<body>" fails "<B" because 'o' follows,
      // and goes on to match "<BODY". A line break after the tag name is not accepted.
      return next == ' ' || next == '>';
    }
  }
  return false;
}

// Whether `signature` can match data whose first byte (after the leading whitespace, for a
// signature that skips it) is `b`.
constexpr bool CanOpen(const Signature& signature, unsigned char b) {
  // These tests must stay in step with Matches. A signature wrongly ruled out here is never
  // compared, while one wrongly let in costs only a failed comparison. A first mask byte of zero
  // lets in all 256 values, as for the "LP" font signature.
  const auto first = static_cast<unsigned char>(signature.pattern.front());
  switch (signature.kind) {
    case Signature::kExact:
      return b == first;
    case Signature::kMasked:
      return (b & static_cast<unsigned char>(signature.mask.front())) == first;
    case Signature::kHtml:
      return (base::IsUpper(static_cast<char>(first)) ? (b & 0xDF) : b) == first;
  }
  return true;
}

// Must agree with Matches on which signatures skip whitespace, or the wrong byte would be used to
// look them up.
constexpr bool SkipsSpace(const Signature& signature) {
  return signature.kind == Signature::kHtml ||
         (signature.kind == Signature::kMasked && signature.skipSpace);
}

// For each byte, the signatures of a table that can match data opening with it: bit i stands
// for signature i. The first byte rules out nearly all of them, so only the rest are compared.
struct Openers {
  std::array<std::uint64_t, 256> atStart{};     // signatures that look at the first byte
  std::array<std::uint64_t, 256> afterSpace{};  // those that skip the leading whitespace
};

template <std::size_t N>
constexpr Openers OpenersOf(const std::array<Signature, N>& table) {
  static_assert(N <= 64, "one bit per signature");
  Openers openers;
  for (std::size_t i = 0; i < N; ++i) {
    // Each signature goes into just one of the two arrays, according to which byte it is tested
    // against.
    auto& byLead = SkipsSpace(table[i]) ? openers.afterSpace : openers.atStart;
    for (std::size_t b = 0; b < byLead.size(); ++b) {
      if (CanOpen(table[i], static_cast<unsigned char>(b))) byLead[b] |= std::uint64_t{1} << i;
    }
  }
  return openers;
}

constexpr Openers kOpeners = OpenersOf(kSignatures);
constexpr Openers kLateOpeners = OpenersOf(kLateSignatures);

// The first signature of `table` that matches, in the table's order, or null.
template <std::size_t N>
const Signature* FirstMatch(const std::array<Signature, N>& table, const Openers& openers,
                            std::string_view data, std::size_t firstNonSpace) {
  // With no byte to lead, any will do: every signature then fails its full comparison.
  const auto lead = static_cast<unsigned char>(data.empty() ? 0 : data.front());
  const auto leadAfterSpace =
      static_cast<unsigned char>(firstNonSpace < data.size() ? data[firstNonSpace] : 0);
  // Joining both sets keeps the table's order, since the lowest set bit is taken first and left &
  // (left - 1) clears it. For "GIF89a" bits 26 and 27 are set: "GIF87a" is compared and fails,
  // then "GIF89a" matches.
  for (std::uint64_t left = openers.atStart[lead] | openers.afterSpace[leadAfterSpace]; left != 0;
       left &= left - 1) {
    const Signature& signature = table[static_cast<std::size_t>(std::countr_zero(left))];
    if (Matches(signature, data, firstNonSpace)) return &signature;
  }
  return nullptr;
}

bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The step through unsigned char stops bytes from 0x80 up being sign-extended, which would spoil
  // the other bytes of the size.
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  // The size is big-endian: 00 00 00 18 gives 24, so the brands at 8, 16 and 20 are checked. The
  // data is capped at 512 bytes, so a box that claims more is rejected, and one of 8 or less has
  // no brand to check.
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version
    // Three bytes are compared, so "mp41" and "mp42" both count.
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out as they occur in text.
// Bytes from 0x80 up are not binary either, so UTF-8 text passes.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  const std::string_view data = body.substr(0, 512);
  std::size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() &&
         IsSniffSpace(static_cast<unsigned char>(data[firstNonSpace]))) {
    ++firstNonSpace;
  }
  if (const Signature* match = FirstMatch(kSignatures, kOpeners, data, firstNonSpace)) {
    return match->type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (const Signature* match = FirstMatch(kLateSignatures, kLateOpeners, data, firstNonSpace)) {
    return match->type;
  }
  // Starting after the whitespace misses nothing, as no whitespace byte is binary. An empty or
  // blank body skips the loop and is plain text.
  for (std::size_t i = firstNonSpace; i < data.size(); ++i) {
    if (IsBinaryByte(static_cast<unsigned char>(data[i]))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace helper::http
