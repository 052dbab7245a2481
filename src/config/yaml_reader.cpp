/*
 * Runs the whole decoding: the bytes are prepared, parsed into events and fed one by one to the
 * builder, and the first failure ends it.
 */
#include "config/yaml_reader.hpp"

#include <string>

#include "config/input.hpp"
#include "config/yaml_events.hpp"

namespace config {

Result<std::shared_ptr<Tree>> DecodeYaml(std::string_view bytes, const ReaderLimits& limits) {
  // Declared before the event stream so that it outlives it, since the prepared text may lie in
  // here.
  std::string storage;
  Result<std::string_view> text = PrepareInput(bytes, storage);
  if (!text) return base::Failure(std::move(text.Error()));
  Result<EventStream> events = EventStream::Open(*text);
  if (!events) return base::Failure(std::move(events.Error()));
  TreeBuilder builder(text->size(), limits);
  while (!builder.Done()) {
    Result<const Event*> event = events->Next();
    if (!event) return base::Failure(std::move(event.Error()));
    if (*event == nullptr) break;
    if (Result<void> added = builder.Add(**event); !added) {
      return base::Failure(std::move(added.Error()));
    }
  }
  return builder.Finish();
}

}  // namespace config
