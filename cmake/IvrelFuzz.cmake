# Fuzz targets need clang's libFuzzer, so fuzz/ is configured as its own
# project with clang and built as an external project. fuzz/targets.cmake
# lists the targets once; here each one also becomes a short ctest run.
if(NOT IVREL_FUZZ)
  return()
endif()
find_program(IVREL_CLANG clang)
find_program(IVREL_CLANGXX clang++)
if(NOT IVREL_CLANG OR NOT IVREL_CLANGXX)
  message(WARNING "clang not found: fuzz targets are not built (run scripts/install-deps)")
  return()
endif()

include(ExternalProject)
set(IVREL_FUZZ_BIN ${CMAKE_BINARY_DIR}/fuzz-bin)
ExternalProject_Add(ivrel_fuzzers
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
  BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz-build
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=${IVREL_CLANG}
    -DCMAKE_CXX_COMPILER=${IVREL_CLANGXX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DIVREL_ROOT=${CMAKE_SOURCE_DIR}
    -DIVREL_FUZZ_BIN=${IVREL_FUZZ_BIN}
    -DIVREL_LLHTTP_DIR=${IVREL_LLHTTP_DIR}
    -DIVREL_LLHTTP_INCLUDE=${IVREL_LLHTTP_INCLUDE}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

# Each target runs briefly under ctest with its seed corpus (fuzz/corpus/NAME).
set(IVREL_FUZZ_SECONDS 10 CACHE STRING "Seconds per fuzz target under ctest")
function(ivrel_fuzz_target name)
  set(_corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${_corpus})
  set(_seeds "")
  if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set(_seeds ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${IVREL_FUZZ_BIN}/${name} -max_total_time=${IVREL_FUZZ_SECONDS}
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${_corpus} ${_seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
  include(${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
endif()
