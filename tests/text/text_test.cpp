#include "text/text.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { SUCCEED(); }
