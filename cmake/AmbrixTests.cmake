# ambrix_add_test_dir(<target> <dir> LIBS <libs...>)
# Builds every *_test.cpp under <dir> into one GoogleTest executable. Its tests
# carry the label <target>; AMBRIX_GTEST_FILTER_<target>, when set, limits them to
# a gtest filter (the ThreadSanitizer preset runs only part of the agent's tests).
function(ambrix_add_test_dir target dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE AMBRIX_TEST_DATA_DIR="${dir}/data"
                                               AMBRIX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(filter)
  if(AMBRIX_GTEST_FILTER_${target})
    set(filter TEST_FILTER "${AMBRIX_GTEST_FILTER_${target}}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
                       PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1" LABELS ${target})
endfunction()
