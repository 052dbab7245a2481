// Chief header of the helper library: process output, the standard logger, the application
// runner, key joining, the local address lookup and the test HTTP server.
#pragma once

#include "helper/app_runner.hpp"
#include "helper/get_ip.hpp"
#include "helper/join.hpp"
#include "helper/logger.hpp"
#include "helper/output.hpp"
#include "helper/test_server.hpp"
