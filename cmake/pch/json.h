// The grpc precompiled header plus nlohmann/json, for code that includes json.
#pragma once

#include "cmake/pch/grpc.h"

#include <nlohmann/json.hpp>
