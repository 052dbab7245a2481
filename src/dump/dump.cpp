/*
 * Turns the dumper's calls into bytes: a header line, then indented, optionally coloured lines for
 * texts, maps and lists. The bytes gather in one buffer, which goes to the sink when full and when
 * a dump ends. The depth picks the indentation, and a shared flag tells whether the next value
 * continues its key's line or starts its own. Begin comes first and End last, and each EnterEntry
 * or EnterElement needs a matching LeaveEntry, or later lines are indented wrongly.
 */
#include "dump/dump.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/output.hpp"
#include "base/quote.hpp"
#include "dump/colour.hpp"
#include "dump/format.hpp"

namespace dump {
namespace {

// A coloured element is ESC [ code m, the element, ESC [0m.
constexpr std::string_view kMagenta = "\x1b[0;35m";
constexpr std::string_view kGreen = "\x1b[0;32m";
constexpr std::string_view kGrey = "\x1b[0;90m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

void FdSink::Write(std::string_view bytes) { base::WriteAll(fd_, bytes); }

Dumper::Dumper(Sink& sink, Settings settings)
    : sink_(&sink), settings_(std::move(settings)), buffer_(new char[kBufferSize]) {
  SetDepth(0);
}

void Dumper::Begin(const SourceLocation& where) {
  // Starts from a known state even when an exception cut the previous dump short between an enter
  // and its leave.
  SetDepth(0);
  valueFollowsKey_ = false;
  const std::string_view file = where.file_name() == nullptr ? "" : where.file_name();
  if (!settings_.showHeader || file.empty() || where.line() == 0) return;
  std::string header = "PRINT AT ";
  header.append(RoutineName(where.function_name() == nullptr ? "" : where.function_name()))
      .append("(")
      .append(FileBaseName(file))
      .append(":")
      .append(std::to_string(where.line()))
      .append(")");
  PutColoured(kMagenta, header);
  Put("\n");
}

void Dumper::End() {
  SetDepth(0);
  valueFollowsKey_ = false;
  Flush();
}

void Dumper::TextLine(std::string_view typeName, std::string_view text) {
  StartLine();
  Put(typeName);
  Put("(\"");
  if (!text.empty()) PutColoured(kGreen, text);
  Put("\"), ");
  PutLengthNote(text.size());
  Put("\n");
}

void Dumper::OpenMap(std::string_view typeName, std::size_t size) {
  StartLine();
  PutColoured(kGreen, typeName);
  Put(" { ");
  PutLengthNote(size);
  Put("\n");
  valueFollowsKey_ = false;
}

void Dumper::OpenList(std::string_view typeName, std::size_t size, std::size_t capacity) {
  StartLine();
  Put(typeName);
  Put(" [ ");
  std::string note = "#len=";
  note.append(std::to_string(size)).append(",cap=").append(std::to_string(capacity));
  PutColoured(kGrey, note);
  Put("\n");
  valueFollowsKey_ = false;
}

void Dumper::EnterEntry(std::string_view key) {
  SetDepth(depth_ + 1);
  Put(indent_);
  quoted_.clear();
  base::AppendQuoted(quoted_, key);
  Put(quoted_);
  Put(": ");
  valueFollowsKey_ = true;
}

// Leaves valueFollowsKey_ false, so the element's own StartLine writes the indentation; EnterEntry
// writes it itself, ahead of the key.
void Dumper::EnterElement() { SetDepth(depth_ + 1); }

void Dumper::LeaveEntry() {
  valueFollowsKey_ = false;
  SetDepth(depth_ - 1);
}

// Runs after the last LeaveEntry, when the depth is the container's again, so the bracket lines up
// with the opening line.
void Dumper::Close(std::string_view closing) {
  Put(indent_);
  Put(closing);
}

void Dumper::OverDepth(std::string_view shortForm) {
  StartLine();
  Put(shortForm);
  Put("(!OVER MAX DEPTH!),\n");
}

// The depth must be 0 or more, since a negative one would turn into a huge level. Missing
// indentations are built from the one before: with a two-space unit, a first visit to depth 2
// leaves strings of 0, 2 and 4 spaces.
void Dumper::SetDepth(int depth) {
  depth_ = depth;
  const auto level = static_cast<std::size_t>(depth);
  while (indents_.size() <= level) {
    indents_.push_back(indents_.empty() ? std::string() : indents_.back() + settings_.indentUnit);
  }
  // Taken after the loop because push_back may move the strings, which would leave an earlier view
  // dangling.
  indent_ = indents_[level];
}

void Dumper::StartLine() {
  if (!valueFollowsKey_) Put(indent_);
  valueFollowsKey_ = false;
}

// Handles bytes that do not fit in the free space. With 65530 of 65536 bytes used, a 10-byte piece
// puts 6 in the buffer, flushes, and puts 4 at the start. Flushing as soon as the buffer is full
// leaves room on every pass, so the loop always advances.
void Dumper::PutAcrossFlush(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t part = std::min(bytes.size(), kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, bytes.data(), part);
    used_ += part;
    bytes.remove_prefix(part);
    if (used_ == kBufferSize) Flush();
  }
}

void Dumper::PutColoured(std::string_view start, std::string_view element) {
  if (!settings_.colour) {
    Put(element);
    return;
  }
  Put(start);
  Put(element);
  Put(kReset);
}

void Dumper::PutLengthNote(std::size_t length) {
  constexpr std::string_view kLabel = "#len=";
  // Room for the 5 label characters and the 20 digits of the largest 64-bit length, so to_chars
  // cannot run out of space.
  std::array<char, 32> note{};
  kLabel.copy(note.data(), kLabel.size());
  const auto end =
      std::to_chars(note.data() + kLabel.size(), note.data() + note.size(), length).ptr;
  PutColoured(kGrey, std::string_view(note.data(), static_cast<std::size_t>(end - note.data())));
}

void Dumper::Flush() {
  if (used_ == 0) return;
  sink_->Write(std::string_view(buffer_.get(), used_));
  used_ = 0;
}

Dumper& StandardDumper() {
  // Constructed before the dumper, and so destroyed after it, because the dumper keeps a pointer
  // to it.
  static FdSink standardOutput(STDOUT_FILENO);
  static Dumper dumper(
      standardOutput,
      Settings{.indentUnit = "  ", .maxDepth = 5, .showHeader = true, .colour = ColourIsOn()});
  return dumper;
}

}  // namespace dump
