# CMake generated Testfile for 
# Source directory: /work/main/example/cli
# Build directory: /work/main/asan/example/cli
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[quillon_tmux_smoke]=] "/work/main/example/cli/tmux_smoke.sh" "/work/main/asan/example/cli/quillon")
set_tests_properties([=[quillon_tmux_smoke]=] PROPERTIES  TIMEOUT "60" _BACKTRACE_TRIPLES "/work/main/example/cli/CMakeLists.txt;21;add_test;/work/main/example/cli/CMakeLists.txt;0;")
