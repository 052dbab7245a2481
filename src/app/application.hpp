// The application body: load the configuration, print and dump the router table, start the two
// test servers, and return.
#pragma once

namespace app {

// Runs the start-up sequence on the calling thread. Throws when the configuration has no router
// table or a router field is not text; the runner reports that.
void RunApplication();

}  // namespace app
