// Chief header of the namespace helper: the application runner, the standard logger, key
// joining, the local address lookup and the test HTTP server (the last in the http target).
#pragma once

#include "helper/app_runner.hpp"
#include "helper/get_ip.hpp"
#include "helper/http/test_server.hpp"
#include "helper/join.hpp"
#include "helper/logger.hpp"
