// Chief header of the helper library: the application runner and Clear, the standard logger, key
// joining and the local address lookup. The test HTTP server builds on this library, so its own
// header, helper/http/test_server.hpp, is included where it is used.
#pragma once

#include "helper/app_runner.hpp"
#include "helper/get_ip.hpp"
#include "helper/join.hpp"
#include "helper/logger.hpp"
