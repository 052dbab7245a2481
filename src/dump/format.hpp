// The parts of the dump's header line, as pure functions.
//
//   dump::RoutineName("void app::RunApplication()")        // "app::RunApplication"
//   dump::FileBaseName("/src/app/application.cpp")         // "application.cpp"
#pragma once

#include <string>
#include <string_view>

namespace dump {

// The qualified name of a routine from a compiler's function signature: the return type, the
// parameter list and anything after it are dropped, so "void app::RunApplication()" and
// "app::RunApplication()::<lambda()>" both give "app::RunApplication". Text without a parameter
// list is returned as it is.
std::string RoutineName(std::string_view signature);

// The last element of a path: everything after the last '/'.
std::string_view FileBaseName(std::string_view path);

}  // namespace dump
