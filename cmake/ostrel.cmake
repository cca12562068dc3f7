# Warnings for the project's own code; third-party headers come in as SYSTEM.
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wvla)

# The precompiled header of ostrel_asio, shared rather than built again for each target.
function(ostrel_use_pch name)
  target_precompile_headers(${name} REUSE_FROM ostrel_asio)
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
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ostrel_warnings)
endfunction()

# One GoogleTest executable per test folder; each case becomes a CTest test.
function(ostrel_test_dir name dir)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ostrel_test_support GTest::gtest_main
                                        ostrel_warnings)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
