# Developer aid: -DBROVAND_ONLY=<regex> builds only the matching sources and
# tests of each library, so work in progress elsewhere cannot break a build.
set(BROVAND_ONLY "" CACHE STRING "Regex of source files to build (empty: all)")
macro(_brovand_filter var)
  if(BROVAND_ONLY)
    list(FILTER ${var} INCLUDE REGEX "${BROVAND_ONLY}")
  endif()
endmacro()

# Warnings for our own code only.
function(brovand_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
endfunction()

# One library per namespace: sources under src/, public headers under include/,
# a test-only simulator target under sim/ and one test binary under tests/.
function(brovand_library name)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  _brovand_filter(_srcs)
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  brovand_warnings(${name})
endfunction()

function(brovand_sim_library name lib)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sim/src/*.cpp)
  _brovand_filter(_srcs)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/sim/include)
    target_link_libraries(${name} PUBLIC ${lib} GTest::gtest)
    brovand_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/sim/include)
    target_link_libraries(${name} INTERFACE ${lib} GTest::gtest)
  endif()
endfunction()

# One test binary per library. ctest registers it once per label, filtered by
# suite name prefix (Sim*, E2e*; everything else is a unit test), so ASan starts
# a handful of times rather than once per case.
# COST orders a clean run (no timing history yet): end-to-end cases first,
# then simulations, then unit tests, so the longest start while the rest fill
# the other cores.
# SHARDS N splits the simulation cases into N CTest entries (GoogleTest's
# sharding) so that a binary with minutes of them spreads over the cores.
function(brovand_test_binary name)
  cmake_parse_arguments(T "" "SHARDS" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  _brovand_filter(_srcs)
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  brovand_warnings(${name})
  # The data folder reaches the tests through the environment: a path compiled
  # in would differ between checkouts and miss the compiler cache.
  set(_data "BROVAND_TEST_DATA_DIR=${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  add_test(NAME ${name}.unit COMMAND ${name} --gtest_filter=-Sim*:E2e*)
  set_tests_properties(${name}.unit PROPERTIES LABELS unit TIMEOUT 600 COST 10 ENVIRONMENT "${_data}")
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${name}.sim COMMAND ${name} --gtest_filter=Sim*)
    set_tests_properties(${name}.sim PROPERTIES LABELS sim TIMEOUT 600 COST 50 ENVIRONMENT "${_data}")
  else()
    math(EXPR _last "${T_SHARDS} - 1")
    foreach(_i RANGE ${_last})
      add_test(NAME ${name}.sim.${_i} COMMAND ${name} --gtest_filter=Sim*)
      set_tests_properties(${name}.sim.${_i} PROPERTIES LABELS sim TIMEOUT 600 COST 50
                           ENVIRONMENT "${_data};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_i}")
    endforeach()
  endif()
endfunction()
