#include "app/application.hpp"

#include "app/router_table.hpp"
#include "config/config.hpp"
#include "dump/dump.hpp"
#include "helper/test_server.hpp"

namespace app {

void RunApplication() {
  const auto cfg = config::NewConfig("config", "yaml", "./assets/config");
  // A missing or broken file leaves the configuration empty; the router table reports that.
  static_cast<void>(cfg->Load());

  const RouterTable routersMap = BuildRouterTable(*cfg);
  dump::DumpValues(routersMap);

  helper::StartTestHTTPServer(3001);
  helper::StartTestHTTPServer(3002);
}

}  // namespace app
