#include "dump/dump.hpp"

#include <unistd.h>

#include "dump/colour.hpp"
#include "dump/format.hpp"
#include "helper/output.hpp"

namespace dump {
namespace {

constexpr std::size_t kFlushSize = 4096;
constexpr std::string_view kMagenta = "0;35";
constexpr std::string_view kGreen = "0;32";
constexpr std::string_view kGrey = "0;90";

}  // namespace

void FdSink::Write(std::string_view bytes) { helper::WriteAll(fd_, bytes); }

Dumper::Dumper(Sink& sink, Settings settings) : sink_(&sink), settings_(std::move(settings)) {}

void Dumper::Begin(const SourceLocation& where) {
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
  PutColoured(kGrey, "#len=" + std::to_string(text.size()));
  Put("\n");
}

void Dumper::OpenMap(std::string_view typeName, std::size_t size) {
  StartLine();
  PutColoured(kGreen, typeName);
  Put(" { ");
  PutColoured(kGrey, "#len=" + std::to_string(size));
  Put("\n");
  valueFollowsKey_ = false;
}

void Dumper::OpenList(std::string_view typeName, std::size_t size, std::size_t capacity) {
  StartLine();
  Put(typeName);
  Put(" [ ");
  PutColoured(kGrey, "#len=" + std::to_string(size) + ",cap=" + std::to_string(capacity));
  Put("\n");
  valueFollowsKey_ = false;
}

void Dumper::EnterEntry(std::string_view key) {
  SetDepth(depth_ + 1);
  Put(indent_);
  std::string quoted;
  AppendQuotedKey(quoted, key);
  Put(quoted);
  Put(": ");
  valueFollowsKey_ = true;
}

void Dumper::EnterElement() { SetDepth(depth_ + 1); }

void Dumper::LeaveEntry() {
  valueFollowsKey_ = false;
  SetDepth(depth_ - 1);
}

void Dumper::Close(std::string_view closing) {
  Put(indent_);
  Put(closing);
}

void Dumper::OverDepth(std::string_view shortForm) {
  StartLine();
  Put(shortForm);
  Put("(!OVER MAX DEPTH!),\n");
}

void Dumper::SetDepth(int depth) {
  depth_ = depth;
  indent_.clear();
  for (int i = 0; i < depth; ++i) indent_.append(settings_.indentUnit);
}

void Dumper::StartLine() {
  if (!valueFollowsKey_) Put(indent_);
  valueFollowsKey_ = false;
}

void Dumper::Put(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= kFlushSize) Flush();
}

void Dumper::PutColoured(std::string_view code, std::string_view element) {
  if (!settings_.colour) {
    Put(element);
    return;
  }
  Put("\x1b[");
  Put(code);
  Put("m");
  Put(element);
  Put("\x1b[0m");
}

void Dumper::Flush() {
  if (buffer_.empty()) return;
  sink_->Write(buffer_);
  buffer_.clear();
}

Dumper& StandardDumper() {
  static FdSink standardOutput(STDOUT_FILENO);
  static Dumper dumper(
      standardOutput,
      Settings{.indentUnit = "  ", .maxDepth = 5, .showHeader = true, .colour = ColourIsOn()});
  return dumper;
}

}  // namespace dump
