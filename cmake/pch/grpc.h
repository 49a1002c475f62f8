// The base precompiled header plus grpc, for code that includes grpc.
#pragma once

#include "cmake/pch/base.h"

#include <grpcpp/grpcpp.h>
