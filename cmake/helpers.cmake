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

# Precompiled headers. Two donor targets compile each set once per build tree;
# every library, simulator, test binary and e2e program made through the
# helpers below reuses one of them, so a unit parses its share of Asio, fmt,
# nlohmann/json, the runtime and the big standard headers in well under a
# second. Every target shares the global flags and links brovand_common, so
# the donors' flags and definitions match theirs (GCC's -Winvalid-pch, an
# error under -Werror, says when one does not). The headers are named with
# angle brackets so the generated cmake_pch.hxx is the same in every checkout
# and the compiler cache hits from a clone.
option(BROVAND_PCH "Precompiled headers for the project's targets" ON)
set(BROVAND_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <coroutine> <cstdint> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error>
  <thread> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_completion_handler.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/write.hpp>
  <brovand_common/fmt.hpp> <nlohmann/json.hpp>
  <brovand_common/clock.hpp> <brovand_common/error.hpp> <brovand_common/log.hpp>
  <brovand_common/runtime.hpp> <brovand_common/select.hpp> <brovand_common/sync.hpp>
  <brovand_common/text.hpp>)
set(BROVAND_TEST_PCH_HEADERS ${BROVAND_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# The library test binaries' own sources (the cases with their fakes and
# rigs) compile at this level in the test tree; the code under test, the
# simulators and the end-to-end programs keep the tree's -Og. Those sources
# are half of the test tree's compile time, -O0 compiles them a third faster
# than -O1, and the cases spend their time in the code under test.
set(BROVAND_TEST_SOURCE_OPT "-O0" CACHE STRING "Optimization of the test binaries' own sources in the Debug tree")
function(_brovand_test_source_opt target)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND BROVAND_TEST_SOURCE_OPT)
    target_compile_options(${target} PRIVATE ${BROVAND_TEST_SOURCE_OPT})
  endif()
endfunction()

function(_brovand_pch_donor name)
  add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/libs/common/include)
  target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json brovand_asio ${ARGN})
  brovand_warnings(${name})
  # The old precompiled header must be gone when the new one compiles
  # (cmake/fresh-output.sh says why).
  # (Unquoted, so a build without ccache gets no empty argument.)
  set(_launcher sh ${PROJECT_SOURCE_DIR}/cmake/fresh-output.sh ${CMAKE_CXX_COMPILER_LAUNCHER})
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${_launcher}")
endfunction()

# Called once, after third_party: the donors.
function(brovand_precompiled_headers)
  if(NOT BROVAND_PCH)
    return()
  endif()
  _brovand_pch_donor(brovand_pch)
  target_precompile_headers(brovand_pch PRIVATE ${BROVAND_PCH_HEADERS})
  if(BROVAND_BUILD_TESTS)
    _brovand_pch_donor(brovand_test_pch GTest::gmock GTest::gtest)
    target_precompile_headers(brovand_test_pch PRIVATE ${BROVAND_TEST_PCH_HEADERS})
    # The same set at the test sources' level (a header precompiled at
    # another level does not serve them).
    _brovand_pch_donor(brovand_unit_test_pch GTest::gmock GTest::gtest)
    _brovand_test_source_opt(brovand_unit_test_pch)
    target_precompile_headers(brovand_unit_test_pch PRIVATE ${BROVAND_TEST_PCH_HEADERS})
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND BROVAND_COLD_OPT)
    # The same set at the cold libraries' level (brovand_cold below).
    _brovand_pch_donor(brovand_cold_pch)
    target_compile_options(brovand_cold_pch PRIVATE ${BROVAND_COLD_OPT})
    target_precompile_headers(brovand_cold_pch PRIVATE ${BROVAND_PCH_HEADERS})
  endif()
endfunction()

# Gives a target the library set (or with TEST the set with gtest and gmock,
# with UNIT_TEST that set at the test sources' level).
# The helpers below call it; a target made with add_executable/add_library
# directly calls it itself. A source that must not see the set (it defines a
# macro the headers read, say) opts out with
#   set_source_files_properties(x.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
function(brovand_pch target)
  cmake_parse_arguments(P "TEST;UNIT_TEST" "" "" ${ARGN})
  if(NOT BROVAND_PCH)
    return()
  endif()
  if(P_UNIT_TEST)
    target_precompile_headers(${target} REUSE_FROM brovand_unit_test_pch)
  elseif(P_TEST)
    target_precompile_headers(${target} REUSE_FROM brovand_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM brovand_pch)
  endif()
endfunction()

# Cold libraries: code that runs on an operator's request or a timer (the
# API, configuration, diagnostics, upgrades), never per nonce or per share.
# The release daemon compiles them for size. Hot code stays at the tree's
# -O2; a hot source in a cold library opts back with brovand_hot_sources.
set(BROVAND_COLD_OPT "-Os" CACHE STRING "Optimization of the release tree's cold libraries (empty: the tree's own)")
# GCC 12 at -Os warns wrongly that a std::optional's value read after its
# has_value() test may be uninitialized; kept as a warning.
set(_brovand_cold_warnings -Wno-error=maybe-uninitialized)
function(brovand_cold target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT BROVAND_COLD_OPT)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${BROVAND_COLD_OPT} ${_brovand_cold_warnings})
  if(BROVAND_PCH)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM brovand_cold_pch)
  endif()
endfunction()

# Cold sources of a library that is hot elsewhere, the same way. Each
# compiles alone (a batch takes its library's flags) and parses its headers
# itself (the library's precompiled set is at the library's level).
function(brovand_cold_sources)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT BROVAND_COLD_OPT)
    return()
  endif()
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${BROVAND_COLD_OPT};${_brovand_cold_warnings}"
                                                SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# Sources of a cold library that run on every request: the tree's own level.
# Each compiles alone and parses its headers itself, as above.
function(brovand_hot_sources)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT BROVAND_COLD_OPT)
    return()
  endif()
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-O2" SKIP_PRECOMPILE_HEADERS ON)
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
  brovand_pch(${name})
  brovand_unity(${name})
endfunction()

function(brovand_sim_library name lib)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sim/src/*.cpp)
  _brovand_filter(_srcs)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/sim/include)
    target_link_libraries(${name} PUBLIC ${lib} GTest::gtest)
    brovand_warnings(${name})
    brovand_pch(${name} TEST)
    brovand_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/sim/include)
    target_link_libraries(${name} INTERFACE ${lib} GTest::gtest)
  endif()
endfunction()

# Unity batches: every library and simulator, and the test binaries made
# with brovand_test_binary(... UNITY ...), compile up to
# BROVAND_UNITY_BATCH of their sources as one unit, so the headers are parsed
# and the inline and template code they instantiate is compiled once per
# batch (measured at four: the daemon's test files take a third less
# processor time; eight take another 7 % off the whole test tree).
# cmake/unity-batches.py draws the batches at configure time, in name order,
# and keeps two sources apart when one declares for itself a name the other
# looks up unqualified (its docstring gives the rules), so no batch changes
# which declaration a name finds; without Universal Ctags or python3 every
# source compiles alone, as with -DBROVAND_UNITY=OFF. The batch files include
# their sources by a path relative to the build folder, unlike CMake's
# UNITY_BUILD (absolute paths), so a clone of the same commit still hits the
# compiler cache. A source with flags of its own compiles alone; one whose
# headers clash with a neighbour's says so in its library's CMakeLists.txt:
#   set_source_files_properties(tests/x_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Do not rename things only to please a batch. The batches are drawn when
# cmake runs (scripts/test and scripts/run always run it), so after adding
# a helper to an unnamed namespace by hand, run cmake before ninja.
option(BROVAND_UNITY "Unity batches for the libraries and the test binaries that opt in" ON)
set(BROVAND_UNITY_BATCH 8 CACHE STRING "Sources per unity batch at most")

function(brovand_unity target)
  if(NOT BROVAND_UNITY OR BROVAND_UNITY_BATCH LESS 2 OR NOT BROVAND_PYTHON3)
    return()
  endif()
  # At the end of the directory, so that properties set after the target
  # was made are seen.
  # (DEFER reads variables when the call runs: put the name in now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _brovand_unity_batches [[${target}]])")
endfunction()

function(_brovand_unity_batches target)
  get_target_property(_srcs ${target} SOURCES)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(_list "")
  foreach(_src IN LISTS _srcs)
    if(NOT _src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE _abs)
    # Alone: generated sources (not there yet when the batches are drawn)
    # and sources with flags of their own, which a batch would not apply.
    set(_alone OFF)
    foreach(_prop SKIP_UNITY_BUILD_INCLUSION GENERATED SKIP_PRECOMPILE_HEADERS
                  COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(_value ${_src} ${_prop})
      if(_value)
        set(_alone ON)
      endif()
    endforeach()
    if(_alone)
      string(APPEND _list "!")
    endif()
    string(APPEND _list "${_abs}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${_dir}/${target}.sources CONTENT "${_list}")
  execute_process(
    COMMAND ${BROVAND_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/unity-batches.py
            ${BROVAND_UNITY_BATCH} ${_dir} ${target} ${_dir}/${target}.sources
            ${CMAKE_BINARY_DIR}/unity-header-names.json
    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(WARNING "${target}: no unity batches (cmake/unity-batches.py failed)")
    return()
  endif()
  string(REPLACE "\n" ";" _lines "${_out}")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^B (.*)$")
      target_sources(${target} PRIVATE ${CMAKE_MATCH_1})
      # GCC takes the sources a batch includes for headers, and warns when a
      # coroutine frame or a type there holds a lambda or a type of an
      # unnamed namespace, as a header's type would break the one-definition
      # rule; a batch is compiled once, so it does not.
      set_source_files_properties(${CMAKE_MATCH_1} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    elseif(_line MATCHES "^S (.*)$")
      set_source_files_properties(${CMAKE_MATCH_1} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
endfunction()

# Processor slots a CPU-bound CTest entry takes (unit and simulation entries,
# the in-process end-to-end runs on virtual time). scripts/test runs CTest
# with more slots than cores: the cases that drive a real-time daemon process
# spend most of their minute waiting for its bring-up and take one slot, so
# they fill the cores around the CPU-bound entries instead of queueing
# behind them on a small machine.
set(BROVAND_CPU_SLOTS 2)

# One test binary per library. ctest registers it once per label, filtered by
# suite name prefix (Sim*, E2e*; everything else is a unit test), so ASan starts
# a handful of times rather than once per case.
# COST orders a clean run (no timing history yet): end-to-end cases first,
# then simulations, then unit tests, so the longest start while the rest fill
# the other cores.
# SHARDS N splits the simulation cases into N CTest entries (GoogleTest's
# sharding) so that a binary with minutes of them spreads over the cores.
function(brovand_test_binary name)
  cmake_parse_arguments(T "UNITY" "SHARDS" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  _brovand_filter(_srcs)
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  brovand_warnings(${name})
  _brovand_test_source_opt(${name})
  brovand_pch(${name} UNIT_TEST)
  if(T_UNITY)
    brovand_unity(${name})
  endif()
  # The data folder reaches the tests through the environment: a path compiled
  # in would differ between checkouts and miss the compiler cache.
  set(_data "BROVAND_TEST_DATA_DIR=${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  if(CMAKE_CROSSCOMPILING)
    # Under qemu user mode a test program cannot exec itself for a death test.
    list(APPEND _data "BROVAND_DEATH_TEST_STYLE=fast")
  endif()
  # BROVAND_TEST_EXCLUDE: GoogleTest patterns (colon-separated) a tree leaves
  # out of every entry, e.g. the cases an emulator cannot run (scripts/test-cross).
  set(_skip "")
  if(BROVAND_TEST_EXCLUDE)
    set(_skip ":${BROVAND_TEST_EXCLUDE}")
  endif()
  if(CMAKE_CROSSCOMPILING AND T_SHARDS GREATER 1)
    # Under emulation (and ASan) a sharded binary's unit cases take well over
    # CTest's limit in one entry, and half of them came within seconds of it
    # on a loaded 2-core host: four entries, as its simulation cases are split.
    foreach(_i RANGE 3)
      add_test(NAME ${name}.unit.${_i} COMMAND ${name} --gtest_filter=-Sim*:E2e*${_skip})
      set_tests_properties(${name}.unit.${_i} PROPERTIES LABELS unit TIMEOUT 600 COST 10
                           PROCESSORS ${BROVAND_CPU_SLOTS} ENVIRONMENT "${_data};GTEST_TOTAL_SHARDS=4;GTEST_SHARD_INDEX=${_i}")
    endforeach()
  else()
    add_test(NAME ${name}.unit COMMAND ${name} --gtest_filter=-Sim*:E2e*${_skip})
    set_tests_properties(${name}.unit PROPERTIES LABELS unit TIMEOUT 600 COST 10 PROCESSORS ${BROVAND_CPU_SLOTS} ENVIRONMENT "${_data}")
  endif()
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${name}.sim COMMAND ${name} --gtest_filter=Sim*-${BROVAND_TEST_EXCLUDE})
    set_tests_properties(${name}.sim PROPERTIES LABELS sim TIMEOUT 600 COST 50 PROCESSORS ${BROVAND_CPU_SLOTS} ENVIRONMENT "${_data}")
  else()
    math(EXPR _last "${T_SHARDS} - 1")
    foreach(_i RANGE ${_last})
      add_test(NAME ${name}.sim.${_i} COMMAND ${name} --gtest_filter=Sim*-${BROVAND_TEST_EXCLUDE})
      set_tests_properties(${name}.sim.${_i} PROPERTIES LABELS sim TIMEOUT 600 COST 50
                           PROCESSORS ${BROVAND_CPU_SLOTS} ENVIRONMENT "${_data};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_i}")
    endforeach()
  endif()
endfunction()
