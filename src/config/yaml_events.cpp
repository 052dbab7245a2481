#include "config/yaml_events.hpp"

#include <libfyaml.h>

#include <algorithm>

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

// The text of a scalar. Single-quoted scalars are unfolded here from their source: the
// library's own unescaping of long runs of '' loses memory.
std::string_view ScalarText(fy_token* token, Style style, std::string_view input,
                            std::string& storage) {
  if (style == Style::kSingleQuoted) {
    const fy_mark* start = fy_token_start_mark(token);
    const fy_mark* end = fy_token_end_mark(token);
    if (start && end && start->input_pos <= end->input_pos && end->input_pos <= input.size()) {
      std::string_view raw = input.substr(start->input_pos, end->input_pos - start->input_pos);
      bool plain = true;
      for (char c : raw) plain &= c != '\'' && c != '\n' && c != '\r';
      if (plain) return raw;
      storage = UnfoldSingleQuoted(raw);
      return storage;
    }
  }
  return TokenText(token);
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
  std::string storage;  // an unfolded single-quoted text
};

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
      break;
    case FYET_MAPPING_END:
      e.kind = EventKind::kMappingEnd;
      break;
    case FYET_SEQUENCE_START:
      e.kind = EventKind::kSequenceStart;
      e.tag = TokenText(raw->sequence_start.tag);
      e.anchor = TokenText(raw->sequence_start.anchor);
      break;
    case FYET_SEQUENCE_END:
      e.kind = EventKind::kSequenceEnd;
      break;
    case FYET_SCALAR:
      e.kind = EventKind::kScalar;
      e.style = StyleOf(raw->scalar.value);
      e.text = ScalarText(raw->scalar.value, e.style, s.input, s.storage);
      e.tag = TokenText(raw->scalar.tag);
      e.anchor = TokenText(raw->scalar.anchor);
      break;
    case FYET_ALIAS:
      e.kind = EventKind::kAlias;
      e.anchor = TokenText(raw->alias.anchor);
      break;
    default:
      e.kind = EventKind::kNone;
      break;
  }
  return &s.event;
}

}  // namespace config
