# CMake generated Testfile for 
# Source directory: /work/main/tests
# Build directory: /work/main/asan/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/asan/tests/quillon_db_tests[1]_include.cmake")
include("/work/main/asan/tests/quillon_cli_tests[1]_include.cmake")
subdirs("crash")
