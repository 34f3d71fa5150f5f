// The Windows adapter tests, run under Wine. Started with KOLVRANE_CHILD set, the program is a
// child of a test instead, and so it is with a first argument "--kolvrane-child-echo=FILE"
// (win_test_support.cpp).
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (const char* mode = std::getenv(wintest::kChildMode))
        return wintest::child_main(mode, argc, argv);
    if (argc > 1 && std::strncmp(argv[1], wintest::kEchoArgument, std::strlen(wintest::kEchoArgument)) == 0)
        return wintest::child_main(argv[1], argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
