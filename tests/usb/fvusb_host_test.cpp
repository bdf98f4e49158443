#include "ferrovane/fvusb.h"
#include <gtest/gtest.h>
TEST(FvusbIdentity, X) { EXPECT_TRUE(is_ferrovane_device(0x24FF, 1)); }
