// The program's common headers and the test framework, parsed once for every test program.
#pragma once

#include "program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
