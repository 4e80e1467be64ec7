// The main of a test program: CORVESSA_TEST_PROGRAM names the namespace of its entry.
#include "desktop/testing/test_programs.hpp"

int main(int argc, char** argv) { return CORVESSA_TEST_PROGRAM::run(argc, argv); }
