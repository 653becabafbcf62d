/*
 * Checks that the library links and that WEP(0) returns 1.
 */
#include "morvante.h"
#include <gtest/gtest.h>
TEST(Smoke, WepReturnsOne) { EXPECT_EQ(WEP(0), 1); }
