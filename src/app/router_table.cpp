#include "app/router_table.hpp"

#include "base/output.hpp"
#include "base/quote.hpp"
#include "config/config.hpp"
#include "helper/join.hpp"

namespace app {

RouterFieldError::RouterFieldError(const std::string& fullKey, std::string_view kind)
    : std::runtime_error("router field " + base::Quote(fullKey) + " is " + std::string(kind) +
                         ", not text") {}

RouterTable BuildRouterTable(config::Config& cfg) {
  RouterTable routersMap;
  const auto subKeys = cfg.GetSubKeys("http.routers");
  const std::string& firstPart = subKeys.first;
  subKeys.second.ForEach([&](size_t /*idx*/, const config::Key& key) {
    const config::KeyPart name = key.GetKeyPartByLevel(0);
    base::PrintLine(name + ":");
    Router& router = routersMap[name];
    // Every later segment takes the same leaf's value, so it is looked up once per key, and only
    // for a key that has a later segment.
    if (key.Text().find('.') == std::string::npos) return;
    const std::string fullKey = helper::AddDotBetween({firstPart, key.Text()});
    const config::Value value = cfg.Lookup(fullKey);
    if (value.kind() != config::Kind::kText) {
      throw RouterFieldError(fullKey, config::KindName(value.kind()));
    }
    const std::string_view text = value.AsText();
    key.ForEach([&](size_t /*idx*/, const config::KeyPart& part, bool isFirst) {
      if (!isFirst) router[part] = text;
    });
  });
  return routersMap;
}

}  // namespace app
