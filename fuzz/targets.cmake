# One libFuzzer target per parser of outside bytes. Each entry is read twice:
# by fuzz/CMakeLists.txt (to build it with clang) and by the main build (to run
# it briefly under ctest). Harness sources live in fuzz/, seeds in fuzz/corpus/NAME.
#
# ivrel_fuzz_target(name SOURCES fuzz/name.cpp path/to/parser.cpp ... LIBS OpenSSL::Crypto PkgConfig::GLIB)
