/*
 * Hands the start-up sequence to the runner, which reports what it throws.
 */
#include "app/application.hpp"
#include "helper/app_runner.hpp"

int main() { helper::AppRunner(true, app::RunApplication); }
