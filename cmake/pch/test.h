// The test framework, added to each precompiled header for test programs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
