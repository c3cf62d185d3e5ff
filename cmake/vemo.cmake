# vemo_library(<target> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_TIMEOUT <seconds, default 120>])
#
# One library per folder: every *.cpp of the folder except *_test.cpp goes into the
# library; every *_test.cpp goes into one GoogleTest program <target>_test, whose
# tests are registered with CTest one by one. Files under testing/ are test helpers:
# they form the library <target>_testing, which other folders' tests may name in
# TEST_DEPS (testing/*_child.cpp are programs of their own and are left out).
# The standard and test-framework headers most files include, parsed once per
# target instead of once per file (see VEMO_PCH).
set(VEMO_PCH_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional>
    <stdexcept> <string> <string_view> <thread> <utility> <vector> <boost/json/value.hpp>)
set(VEMO_TEST_PCH_HEADERS ${VEMO_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

function(vemo_library target)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_TEST_TIMEOUT)
    set(ARG_TEST_TIMEOUT 120)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  list(FILTER helpers EXCLUDE REGEX "_child\\.cpp$")
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
    if(VEMO_PCH)
      target_precompile_headers(${target} PRIVATE ${VEMO_PCH_HEADERS})
    endif()
  else()
    # Headers only, so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  if(VEMO_BUILD_TESTS AND helpers)
    add_library(${target}_testing STATIC ${helpers})
    target_link_libraries(${target}_testing PUBLIC ${target} GTest::gmock GTest::gtest)
    if(VEMO_PCH)
      target_precompile_headers(${target}_testing PRIVATE ${VEMO_TEST_PCH_HEADERS})
    endif()
  endif()
  if(VEMO_BUILD_TESTS AND tests)
    add_executable(${target}_test ${tests})
    # The test programs' own sources are unoptimised: they are most of the build
    # and compile more than twice as fast so, while the code they test keeps
    # the build type's optimisation.
    target_compile_options(${target}_test PRIVATE -O0)
    if(VEMO_PCH)
      target_precompile_headers(${target}_test PRIVATE ${VEMO_TEST_PCH_HEADERS})
    endif()
    if(TARGET ${target}_testing)
      target_link_libraries(${target}_test PRIVATE ${target}_testing)
    endif()
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT})
  endif()
endfunction()

# vemo_program(<library> <program> <define>)
#
# The folder's main.cpp is a program's entry: it leaves <library> and becomes
# the executable <program>. The folder's test program gets the program's path
# as the macro <define> and builds it first (integration tests start it).
function(vemo_program lib program define)
  set(main ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  get_target_property(kind ${lib} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    get_target_property(srcs ${lib} SOURCES)
    list(REMOVE_ITEM srcs ${main})
    set_target_properties(${lib} PROPERTIES SOURCES "${srcs}")
  endif()
  if(EXISTS ${main})
    add_executable(${program} ${main})
    target_link_libraries(${program} PRIVATE ${lib})
    if(TARGET ${lib}_test)
      add_dependencies(${lib}_test ${program})
      target_compile_definitions(${lib}_test PRIVATE ${define}="$<TARGET_FILE:${program}>")
    endif()
  endif()
endfunction()
