// The whole of nlohmann-json beside our wrappers, for the files that build, read or hold a Json
// (a member or a local of that type needs its size). Headers that only pass one along include
// platform/json.hpp, which names the type without the library's few thousand lines.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/json.hpp"
