/*
 * Pulls parser events one at a time into a tree builder, handing back the first failure of any
 * step.
 */
#include "config/yaml_reader.hpp"

#include <string>

#include "config/input.hpp"
#include "config/yaml_events.hpp"

namespace config {

Result<std::shared_ptr<Tree>> DecodeYaml(std::string_view bytes, const ReaderLimits& limits) {
  // Must outlive the event loop, since the prepared text may point into it.
  std::string storage;
  Result<std::string_view> text = PrepareInput(bytes, storage);
  if (!text) return base::FailureOf(text);
  Result<EventStream> events = EventStream::Open(*text);
  if (!events) return base::FailureOf(events);
  TreeBuilder builder(text->size(), limits);
  // Once the builder is done no further event is requested, so faults later in the text go
  // unreported.
  while (!builder.Done()) {
    Result<const Event*> event = events->Next();
    if (!event) return base::FailureOf(event);
    if (*event == nullptr) break;
    if (Result<void> added = builder.Add(**event); !added) {
      return base::FailureOf(added);
    }
  }
  return builder.Finish();
}

}  // namespace config
