#include "app/application.hpp"

#include "app/router_table.hpp"
#include "config/config.hpp"
#include "dump/dump.hpp"
#include "helper/http/test_server.hpp"

namespace app {

void RunApplication() {
  // The configuration and the table are held until the process ends: nothing is torn down one by
  // one before the exit, and the servers start without waiting for a large table to be freed.
  static const std::unique_ptr<config::Config> cfg =
      config::NewConfig("config", "yaml", "./assets/config");
  // A missing or broken file leaves the configuration empty; the router table reports that.
  static_cast<void>(cfg->Load());

  static const RouterTable routersMap = BuildRouterTable(*cfg);
  dump::DumpValues(routersMap);

  helper::StartTestHTTPServer(3001);
  helper::StartTestHTTPServer(3002);
}

}  // namespace app
