#include "app/application.hpp"

namespace app {

void RunApplication() {}

}  // namespace app
