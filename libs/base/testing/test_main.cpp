// The main of every test program: GoogleTest's own, except that a run in which no test was chosen
// fails. Otherwise a filter that matches nothing (a test renamed under a CTest entry that names it)
// passes without testing anything.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result != 0 || GTEST_FLAG_GET(list_tests)) return result;
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no test ran: the filter matches none of this program's tests\n");
        return 1;
    }
    return 0;
}
