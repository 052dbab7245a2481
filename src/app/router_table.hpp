// The router table: router name -> field name -> text, built from the keys under "http.routers".
//
//   app::RouterTable routersMap = app::BuildRouterTable(*cfg);  // prints "app1:" per leaf key
//   dump::DumpValues(routersMap);
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dump/dump.hpp"

namespace config {
class Config;
}  // namespace config

namespace app {

// One router's fields: field name -> text value. A named type so the dump shows "app::Router".
struct Router : std::unordered_map<std::string, std::string> {
  using std::unordered_map<std::string, std::string>::unordered_map;
};

// Router name -> the router's fields; shown by the dump as "app::RouterTable".
struct RouterTable : std::unordered_map<std::string, Router> {
  using std::unordered_map<std::string, Router>::unordered_map;
};

// A router field whose value is not text. what() names the full key and the kind found, e.g.
//   router field "http.routers.app1.port" is integer, not text
class RouterFieldError : public std::runtime_error {
 public:
  RouterFieldError(const std::string& fullKey, std::string_view kind);
};

// Builds the table from the leaf keys under "http.routers" of a loaded configuration. For every
// leaf key, in list order, writes "<router>:" on standard output in one write before looking
// anything up; the router gets an entry (empty for a key of one segment, which is never looked
// up), and every later segment of the key becomes a field holding the leaf's text. Throws what
// GetSubKeys throws when there is no table at "http.routers", and RouterFieldError when a field's
// value is not text; the name lines already written stay.
RouterTable BuildRouterTable(config::Config& cfg);

}  // namespace app

template <>
struct dump::TypeName<app::Router> {
  static constexpr std::string_view kName = "app::Router";
};
template <>
struct dump::TypeName<app::RouterTable> {
  static constexpr std::string_view kName = "app::RouterTable";
};
