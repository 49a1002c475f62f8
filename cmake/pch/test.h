// The shared precompiled header plus the test framework, for test programs.
#pragma once

#include "cmake/pch/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
