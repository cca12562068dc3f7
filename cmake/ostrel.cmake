# Warnings for the project's own code; third-party headers come in as SYSTEM.
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wvla)

# The precompiled header of ostrel_asio, shared rather than built again for each target.
function(ostrel_use_pch name)
  target_precompile_headers(${name} REUSE_FROM ostrel_asio)
endfunction()

# The sanitizer builds compile a target's files a few at a time in one translation unit: at
# -O0 most of a file's time goes to emitting the Asio and library templates that every file
# of a target instantiates again, and three test files built as one took half the time of
# the three alone. Release builds each file alone, as before.
if(OSTREL_SANITIZE STREQUAL "")
  set(OSTREL_UNITY_DEFAULT OFF)
else()
  set(OSTREL_UNITY_DEFAULT ON)
endif()
option(OSTREL_UNITY "Compile a target's files a few at a time" ${OSTREL_UNITY_DEFAULT})
function(ostrel_unity name)
  if(OSTREL_UNITY)
    # The files share one translation unit, so their own anonymous-namespace types count
    # as a header's there; g++ would warn about every template that holds one.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Every library of the project: the .cpp files of the given folders (globbed, so a
# new file needs no edit here), compiled with the project warnings.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} STATIC ${sources})
  ostrel_use_pch(${name})
  ostrel_unity(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ostrel_warnings)
endfunction()

# A test that runs a program waits for it at its link only: a target dependency would hold
# back the compilation of every test file until the program is linked.
function(ostrel_test_runs test program)
  set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
endfunction()

# One GoogleTest executable per test folder; each case becomes a CTest test.
function(ostrel_test_dir name dir)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  # A flavour that runs only some tests builds only those.
  string(REPLACE " " ";" only "${OSTREL_TEST_ONLY}")
  if(only AND NOT name IN_LIST only)
    return()
  endif()
  add_executable(${name} ${sources})
  ostrel_use_pch(${name})
  ostrel_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ostrel_test_support GTest::gtest_main
                                        ostrel_warnings)
  ostrel_test_runs(${name} ostrel_router)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST})
endfunction()
