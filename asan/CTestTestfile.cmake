# CMake generated Testfile for 
# Source directory: /work/main
# Build directory: /work/main/asan
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("db")
subdirs("example/cli")
subdirs("tests")
subdirs("bench")
