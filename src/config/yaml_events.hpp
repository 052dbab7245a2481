// The YAML text as a stream of plain events: the one part of the reader that knows the YAML
// library. An event's texts point into the input or into the parser's buffers and stay valid
// until the next event is asked for.
//
//   config::Result<config::EventStream> events = config::EventStream::Open(text);
//   while (true) {
//     config::Result<const config::Event*> event = events->Next();
//     if (!event || !*event) break;  // the parse error, or the end of the stream
//     Use(**event);
//   }
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace config {

// How a scalar is written.
enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

enum class EventKind {
  kNone,  // the library's empty event; never carries anything
  kStreamStart,
  kStreamEnd,
  kDocumentStart,
  kDocumentEnd,
  kMappingStart,
  kMappingEnd,
  kSequenceStart,
  kSequenceEnd,
  kScalar,
  kAlias,
};

struct Event {
  EventKind kind = EventKind::kScalar;
  std::string_view text;        // a scalar's text, as the YAML reads it
  std::string_view source;      // a scalar's source: between the quotes; a block's lines
  Style style = Style::kPlain;  // a scalar's style
  std::string_view tag;         // the full tag of a scalar or a collection; empty when none
  std::string_view anchor;      // the anchor a node defines, or the one an alias names
  int line = 0;                 // where the event starts, both from 0
  int column = 0;
};

class EventStream {
 public:
  // A parser over `text`, which must outlive the stream. Fails with kParser when the library
  // cannot set one up.
  static Result<EventStream> Open(std::string_view text);

  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next event, or nullptr once the stream has ended. A text that is not YAML fails with
  // kSyntax and the library's first diagnostic, at its line and column.
  Result<const Event*> Next();

 private:
  struct State;
  explicit EventStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace config
