# Project helpers: one static library per package directory, tests beside their code.

set(OW_WARNINGS -Wall -Wextra)

# One precompiled header for libraries and programs, one with the test framework for tests.
# Reusing a header needs the same flags in every translation unit: grpc's -pthread and
# NOMINMAX go everywhere.
option(OW_PCH "reuse precompiled outside headers" ON)
add_compile_options(-pthread)
add_compile_definitions(NOMINMAX)

# lld links the many test programs about a third faster than ld.bfd.
find_program(OW_LLD ld.lld)
if(OW_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Test code compiles at -O1: gtest and gmock build in half the time, and the code under test
# keeps the build's own optimisation. The test header is precompiled the same way.
set(OW_TEST_FLAGS $<$<CONFIG:RelWithDebInfo>:-O1>)

# The agent itself links with ld.bfd and packed relative relocations (DT_RELR): the loader then
# reads a few kilobytes instead of a quarter of a megabyte of relocation entries, which would
# otherwise stay resident. lld 14 cannot write the form glibc asks for.
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" OW_HAVE_PACKED_RELOCS)
function(ow_program_link target)
  if(OW_HAVE_PACKED_RELOCS)
    target_link_options(${target} PRIVATE -fuse-ld=bfd LINKER:-z,pack-relative-relocs)
  endif()
endfunction()

function(ow_apply_sanitizers target)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE ${OW_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${OW_SANITIZE_FLAGS})
  endif()
  # In the fuzz build every program carries a coverage hook: the fuzz driver's, or one that
  # does nothing.
  if(OW_FUZZ)
    target_compile_options(${target} PRIVATE ${OW_COVERAGE_FLAGS})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE ow_fuzz_coverage_stub)
    endif()
  endif()
endfunction()

# ow_use_pch(target [TEST]): reuse the shared precompiled header.
function(ow_use_pch target)
  if(NOT OW_PCH)
    return()
  endif()
  if(ARGN STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM ow_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM ow_pch)
  endif()
endfunction()

# A library's or test program's sources compile as a few unity files: each translation unit
# pays for loading the precompiled header and for its own copy of every template it uses.
option(OW_UNITY "compile each library and test program as unity files" ON)

function(ow_apply_common target)
  target_compile_options(${target} PRIVATE ${OW_WARNINGS})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${OW_UNITY})
  ow_apply_sanitizers(${target})
  ow_use_pch(${target} ${ARGN})
endfunction()

if(OW_PCH)
  foreach(pch ow_pch ow_pch_test)
    add_library(${pch} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp)
    target_include_directories(${pch} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${pch} PRIVATE dep::grpcpp dep::protobuf dep::json)
    target_compile_options(${pch} PRIVATE ${OW_WARNINGS})
    ow_apply_sanitizers(${pch})
  endforeach()
  target_precompile_headers(ow_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/common.h)
  target_precompile_headers(ow_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
  target_compile_options(ow_pch_test PRIVATE ${OW_TEST_FLAGS})
  target_link_libraries(ow_pch_test PRIVATE GTest::gtest GTest::gmock)
endif()

# The library name follows the directory: internal/pkg/lease -> ow_internal_pkg_lease.
function(ow_dir_library_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "ow_${name}" PARENT_SCOPE)
endfunction()

# ow_library(SOURCES a.cpp ... DEPS lib ...): the static library of this directory.
function(ow_library)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  ow_dir_library_name(name)
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  ow_apply_common(${name})
  set(OW_LIB ${name} PARENT_SCOPE)
endfunction()

# ow_test(NAME name SOURCES ... DEPS ... LABELS unit|root|interop [TIMEOUT s] [COST s])
# COST: about how long a long test runs on 2 cores. Without timings of its own (a fresh build
# directory) ctest starts the costliest tests first, so that none of them is left running alone
# at the end.
function(ow_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${OW_TEST_FLAGS})
  ow_apply_common(${ARG_NAME} TEST)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_COST)
    set_tests_properties(${ARG_NAME} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()
