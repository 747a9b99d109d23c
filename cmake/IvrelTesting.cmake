enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

# ivrel_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [PROPERTIES ...])
# Builds one GoogleTest executable and registers each test case with ctest.
function(ivrel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(IVREL_SANITIZE MATCHES "address")
    target_sources(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/lsan_suppressions.cpp)
  endif()
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props} ${T_PROPERTIES}
    # One variable per property: test discovery splits a list value apart.
    ENVIRONMENT "IVREL_BUILD_DIR=${CMAKE_BINARY_DIR}"
    ENVIRONMENT_MODIFICATION "IVREL_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()
