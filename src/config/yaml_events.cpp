#include "config/yaml_events.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <vector>

#include "config/scalar_text.hpp"

namespace config {

namespace {

void DiscardOutput(fy_diag*, void*, const char*, size_t) {}

// The library's handles, given back however the read ends (an allocation failing inside an event
// handler included). The parser goes before the diagnostics it reports to, and every event goes
// back to the parser that made it.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};
using DiagPtr = std::unique_ptr<fy_diag, FreeWith<fy_diag_destroy>>;
using ParserPtr = std::unique_ptr<fy_parser, FreeWith<fy_parser_destroy>>;
struct EventFree {
  fy_parser* parser;
  void operator()(fy_event* event) const { fy_parser_event_free(parser, event); }
};
using EventPtr = std::unique_ptr<fy_event, EventFree>;

std::string_view TokenText(fy_token* token) {
  if (!token) return {};
  size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text ? std::string_view(text, length) : std::string_view();
}

Style StyleOf(fy_token* token) {
  switch (fy_token_scalar_style(token)) {
    case FYSS_PLAIN:
      return Style::kPlain;
    case FYSS_SINGLE_QUOTED:
      return Style::kSingleQuoted;
    case FYSS_LITERAL:
      return Style::kLiteral;
    case FYSS_FOLDED:
      return Style::kFolded;
    default:
      return Style::kDoubleQuoted;
  }
}

// The source of a token: for a quoted scalar what lies between the quotes, for a block scalar its
// lines after the header.
std::string_view TokenSource(fy_token* token, std::string_view input) {
  const fy_mark* start = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (!start || !end || start->input_pos > end->input_pos || end->input_pos > input.size()) {
    return {};
  }
  return input.substr(start->input_pos, end->input_pos - start->input_pos);
}

size_t EndOf(fy_token* token) {
  const fy_mark* end = token ? fy_token_end_mark(token) : nullptr;
  return end ? end->input_pos : 0;
}

// The header of the block scalar whose lines start at `start`, at `column` of its line: the
// first "|" or ">" on the header's line after `after`, the end of the tokens before it (its key,
// its tag and anchor). The header's line is the one before, or the scalar's own when the input
// ends on the header line.
bool FindBlockHeader(std::string_view input, size_t start, int column, size_t after,
                     BlockHeader& header) {
  start = std::min(start, input.size());
  size_t lineEnd = start;
  if (column == 0 && lineEnd > 0 && input[lineEnd - 1] == '\n') --lineEnd;
  if (column == 0 && lineEnd > 0 && input[lineEnd - 1] == '\r') --lineEnd;
  size_t lineBegin = lineEnd;
  while (lineBegin > 0 && input[lineBegin - 1] != '\n' && input[lineBegin - 1] != '\r') {
    --lineBegin;
  }
  const std::string_view line = input.substr(lineBegin, lineEnd - lineBegin);
  const size_t from = after >= lineBegin && after <= lineEnd ? after - lineBegin : 0;
  const size_t at = line.find_first_of("|>", from);
  return at != std::string_view::npos && ReadBlockHeader(line.substr(at), header);
}

[[gnu::noinline]] base::Failure<Error> UnreadableScalar(const Event& event, const char* why) {
  return FailAt(event.line, event.column, ErrorCode::kSyntax, why);
}

// The library's first diagnostic of a stream that failed.
[[gnu::noinline]] base::Failure<Error> StreamError(fy_diag* diag) {
  void* iter = nullptr;
  const fy_diag_error* first = fy_diag_errors_iterate(diag, &iter);
  if (!first || !first->msg) return Fail(ErrorCode::kSyntax, "invalid YAML");
  // The library counts lines and columns from 1, events from 0.
  return FailAt(std::max(first->line - 1, 0), std::max(first->column - 1, 0), ErrorCode::kSyntax,
                first->msg);
}

}  // namespace

struct EventStream::State {
  std::string_view input;
  DiagPtr diag;
  ParserPtr parser;
  EventPtr current{nullptr, EventFree{nullptr}};  // the library's event behind `event`
  Event event;
  std::string storage;       // a scalar's text made from its source
  std::vector<int> indents;  // the open collections' indentation; -1 for a flow collection
  size_t tokensEnd = 0;      // where the tokens read so far end in the input

  // A block collection is indented to its start token's column: a mapping's first key, a
  // sequence's first "-".
  void OpenCollection(fy_token* token, fy_token_type block) {
    const fy_mark* mark = token ? fy_token_start_mark(token) : nullptr;
    const bool isBlock = mark && fy_token_get_type(token) == block;
    indents.push_back(isBlock ? mark->column : -1);
    tokensEnd = std::max(tokensEnd, EndOf(token));
  }
  void CloseCollection(fy_token* token) {
    if (!indents.empty()) indents.pop_back();
    tokensEnd = std::max(tokensEnd, EndOf(token));
  }

  // Sets the event's text and source from the scalar's token; the fault when the source cannot
  // be read, nullptr otherwise. The library's texts are wrong for some double-quoted and block
  // scalars, and its unescaping of long runs of '' loses memory, so every style that can differ
  // from its source is decoded here.
  const char* ScalarText(fy_token* token, size_t propertiesEnd, Event& e);
};

const char* EventStream::State::ScalarText(fy_token* token, size_t propertiesEnd, Event& e) {
  e.source = TokenSource(token, input);
  const std::string_view raw = e.source;
  const auto hasBreak = [raw] { return raw.find_first_of("\n\r") != std::string_view::npos; };
  switch (e.style) {
    case Style::kPlain:
      e.text = hasBreak() ? std::string_view(storage = UnfoldPlain(raw)) : raw;
      return nullptr;
    case Style::kSingleQuoted:
      e.text = raw.find_first_of("'\n\r") != std::string_view::npos
                   ? std::string_view(storage = UnfoldSingleQuoted(raw))
                   : raw;
      return nullptr;
    case Style::kDoubleQuoted:
      if (raw.find_first_of("\\\n\r") == std::string_view::npos) {
        e.text = raw;
        return nullptr;
      }
      if (!UnescapeDoubleQuoted(raw, storage)) return "invalid escape in a double-quoted scalar";
      e.text = storage;
      return nullptr;
    case Style::kLiteral:
    case Style::kFolded: {
      const fy_mark* start = fy_token_start_mark(token);
      BlockHeader header;
      if (!start ||
          !FindBlockHeader(input, start->input_pos, start->column, propertiesEnd, header)) {
        return "cannot find the header of a block scalar";
      }
      // The lines end with the last line break, unless the input ends on the last line: the
      // token may end on the indentation of the line after.
      std::string_view lines = raw;
      if (lines.data() + lines.size() != input.data() + input.size()) {
        lines = lines.substr(0, lines.find_last_of("\n\r") + 1);
      }
      storage = BlockText(lines, header, indents.empty() ? -1 : indents.back());
      e.text = storage;
      return nullptr;
    }
  }
  return nullptr;
}

EventStream::EventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

Result<EventStream> EventStream::Open(std::string_view text) {
  auto state = std::make_unique<State>();
  state->input = text;
  fy_diag_cfg diagCfg;
  fy_diag_cfg_default(&diagCfg);
  diagCfg.fp = nullptr;
  diagCfg.output_fn = DiscardOutput;
  diagCfg.user = nullptr;
  diagCfg.colorize = false;
  state->diag.reset(fy_diag_create(&diagCfg));
  if (!state->diag) return Fail(ErrorCode::kParser, "cannot create the YAML parser");
  fy_diag_set_collect_errors(state->diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DISABLE_MMAP_OPT);
  cfg.diag = state->diag.get();
  state->parser.reset(fy_parser_create(&cfg));
  // The library refuses a null text, which an empty view may hold.
  const char* data = text.empty() ? "" : text.data();
  if (!state->parser || fy_parser_set_string(state->parser.get(), data, text.size()) != 0) {
    return Fail(ErrorCode::kParser, "cannot create the YAML parser");
  }
  state->current = EventPtr(nullptr, EventFree{state->parser.get()});
  return EventStream(std::move(state));
}

Result<const Event*> EventStream::Next() {
  State& s = *state_;
  s.current.reset();  // the previous event goes back before the next one is made
  s.current.reset(fy_parser_parse(s.parser.get()));
  fy_event* raw = s.current.get();
  if (!raw) {
    if (!fy_parser_get_stream_error(s.parser.get())) return nullptr;
    return StreamError(s.diag.get());
  }
  Event& e = s.event;
  e = Event{};
  // A scalar starts where its text does, as the library's event mark also says; the token's own
  // mark is the cheaper call, and most events are scalars.
  const fy_mark* mark =
      raw->type == FYET_SCALAR ? fy_token_start_mark(raw->scalar.value) : fy_event_start_mark(raw);
  e.line = mark ? mark->line : 0;
  e.column = mark ? mark->column : 0;
  switch (raw->type) {
    case FYET_STREAM_START:
      e.kind = EventKind::kStreamStart;
      break;
    case FYET_STREAM_END:
      e.kind = EventKind::kStreamEnd;
      break;
    case FYET_DOCUMENT_START:
      e.kind = EventKind::kDocumentStart;
      break;
    case FYET_DOCUMENT_END:
      e.kind = EventKind::kDocumentEnd;
      break;
    case FYET_MAPPING_START:
      e.kind = EventKind::kMappingStart;
      e.tag = TokenText(raw->mapping_start.tag);
      e.anchor = TokenText(raw->mapping_start.anchor);
      s.OpenCollection(raw->mapping_start.mapping_start, FYTT_BLOCK_MAPPING_START);
      break;
    case FYET_MAPPING_END:
      e.kind = EventKind::kMappingEnd;
      s.CloseCollection(raw->mapping_end.mapping_end);
      break;
    case FYET_SEQUENCE_START:
      e.kind = EventKind::kSequenceStart;
      e.tag = TokenText(raw->sequence_start.tag);
      e.anchor = TokenText(raw->sequence_start.anchor);
      s.OpenCollection(raw->sequence_start.sequence_start, FYTT_BLOCK_SEQUENCE_START);
      break;
    case FYET_SEQUENCE_END:
      e.kind = EventKind::kSequenceEnd;
      s.CloseCollection(raw->sequence_end.sequence_end);
      break;
    case FYET_SCALAR: {
      e.kind = EventKind::kScalar;
      e.style = StyleOf(raw->scalar.value);
      e.tag = TokenText(raw->scalar.tag);
      e.anchor = TokenText(raw->scalar.anchor);
      const size_t propertiesEnd =
          std::max({s.tokensEnd, EndOf(raw->scalar.tag), EndOf(raw->scalar.anchor)});
      if (const char* fault = s.ScalarText(raw->scalar.value, propertiesEnd, e)) {
        return UnreadableScalar(e, fault);
      }
      s.tokensEnd = std::max(propertiesEnd, EndOf(raw->scalar.value));
      break;
    }
    case FYET_ALIAS:
      e.kind = EventKind::kAlias;
      e.anchor = TokenText(raw->alias.anchor);
      s.tokensEnd = std::max(s.tokensEnd, EndOf(raw->alias.anchor));
      break;
    default:
      e.kind = EventKind::kNone;
      break;
  }
  return &s.event;
}

}  // namespace config
