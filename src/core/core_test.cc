/*
 * An empty test that passes once the test program builds and runs.
 */
#include <gtest/gtest.h>
TEST(Core, Builds) {}
