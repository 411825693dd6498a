# CMake generated Testfile for 
# Source directory: /work/main/tests/crash
# Build directory: /work/main/asan/tests/crash
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[CrashKillReplay]=] "/work/main/asan/tests/crash/quillon_crash_driver" "/work/main/asan/tests/crash/quillon_crash_writer" "/work/main/asan/tests/crash/tmp" "/work/main/asan/example/cli/quillon")
set_tests_properties([=[CrashKillReplay]=] PROPERTIES  TIMEOUT "120" _BACKTRACE_TRIPLES "/work/main/tests/crash/CMakeLists.txt;19;add_test;/work/main/tests/crash/CMakeLists.txt;0;")
