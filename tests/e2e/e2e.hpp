// Shared set-up of the end-to-end tests: main() moves the test process into a private network
// namespace before any test runs.
#pragma once

#include <optional>
#include <string>

namespace e2e {

// Why the private network namespace could not be made, or empty when the tests run inside one.
const std::optional<std::string>& NamespaceFailure();

}  // namespace e2e
