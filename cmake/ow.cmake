# Project helpers: one static library per package directory, tests beside their code.

set(OW_WARNINGS -Wall -Wextra)

# Precompiled outside headers in three sizes (cmake/pch): base (standard library, protobuf),
# grpc (base and grpc) and json (grpc and nlohmann/json), each also with the test framework for
# tests. A target reuses the smallest one that holds what its sources include: loading the
# json one costs 0.6 s more per translation unit than the grpc one, which costs 0.2 s more
# than the base one. Reusing a header needs the same flags in every translation unit: grpc's
# -pthread and NOMINMAX go everywhere.
option(OW_PCH "reuse precompiled outside headers" ON)
add_compile_options(-pthread)
add_compile_definitions(NOMINMAX)

# lld links the many test programs about a third faster than ld.bfd.
find_program(OW_LLD ld.lld)
if(OW_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Test code compiles at -Og: gtest and gmock build in half the time of -O2 (and a sixth less
# than at -O1), and the code under test keeps the build's own optimisation. The test headers are
# precompiled the same way.
set(OW_TEST_FLAGS $<$<CONFIG:RelWithDebInfo>:-Og>)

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

# _ow_include_needs(file out): which of grpc and json a file reaches through its includes.
# Includes are looked up beside the file and from the repository root; generated schema
# headers reach grpc only as *.grpc.pb.h.
function(_ow_include_needs file out)
  get_property(known GLOBAL PROPERTY "OW_NEEDS:${file}" SET)
  if(known)
    get_property(needs GLOBAL PROPERTY "OW_NEEDS:${file}")
    set(${out} "${needs}" PARENT_SCOPE)
    return()
  endif()
  # Marked before the walk, so that include cycles end.
  set_property(GLOBAL PROPERTY "OW_NEEDS:${file}" "")
  set(needs)
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "<nlohmann/")
      list(APPEND needs json)
    elseif(line MATCHES "<grpcpp/|<grpc/|\\.grpc\\.pb\\.h\"")
      list(APPEND needs grpc)
    elseif(line MATCHES "include[ \t]*\"([^\"]+)\"")
      set(inc "${CMAKE_MATCH_1}")
      set(path)
      if(EXISTS "${dir}/${inc}")
        set(path "${dir}/${inc}")
      elseif(EXISTS "${PROJECT_SOURCE_DIR}/${inc}")
        set(path "${PROJECT_SOURCE_DIR}/${inc}")
      endif()
      if(path)
        get_filename_component(path "${path}" ABSOLUTE)
        _ow_include_needs("${path}" sub)
        list(APPEND needs ${sub})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES needs)
  set_property(GLOBAL PROPERTY "OW_NEEDS:${file}" "${needs}")
  set(${out} "${needs}" PARENT_SCOPE)
endfunction()

# Called at the end of the target's directory, when all its sources are known.
function(_ow_assign_pch target kind)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(needs)
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${source_dir}")
    if(EXISTS "${src}")
      _ow_include_needs("${src}" sub)
      list(APPEND needs ${sub})
    endif()
  endforeach()
  if(kind STREQUAL "GRPC")
    list(APPEND needs grpc)
    set(kind "")
  endif()
  if(json IN_LIST needs)
    set(size json)
  elseif(grpc IN_LIST needs)
    set(size grpc)
  else()
    set(size base)
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM ow_pch_test_${size})
  else()
    target_precompile_headers(${target} REUSE_FROM ow_pch_${size})
  endif()
endfunction()

# ow_use_pch(target [TEST|GRPC]): reuse the precompiled header that fits the target's sources
# (TEST: with the test framework; GRPC: at least the grpc one, for generated sources).
function(ow_use_pch target)
  if(NOT OW_PCH)
    return()
  endif()
  # Deferred calls evaluate their arguments when they run: the values go in now.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _ow_assign_pch [[${target}]] [[${ARGN}]])")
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
  foreach(size base grpc json)
    foreach(pch ow_pch_${size} ow_pch_test_${size})
      add_library(${pch} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp)
      target_include_directories(${pch} PRIVATE ${PROJECT_SOURCE_DIR})
      target_link_libraries(${pch} PRIVATE dep::grpcpp dep::protobuf dep::json)
      target_compile_options(${pch} PRIVATE ${OW_WARNINGS})
      ow_apply_sanitizers(${pch})
    endforeach()
    target_precompile_headers(ow_pch_${size} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${size}.h)
    target_precompile_headers(ow_pch_test_${size} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${size}.h
                              ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
    target_compile_options(ow_pch_test_${size} PRIVATE ${OW_TEST_FLAGS})
    target_link_libraries(ow_pch_test_${size} PRIVATE GTest::gtest GTest::gmock)
  endforeach()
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
  if("root" IN_LIST ARG_LABELS)
    ow_test_uses_cgroup_parents(${ARG_NAME})
  endif()
endfunction()

# A test that may start containers: the cgroup parents they leave go once, after every such
# test (tests/support/cgroup_parents.sh), not in the test itself.
function(ow_test_uses_cgroup_parents name)
  set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED cgroup_parents)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT OW_TEST_CGROUP_PARENTS=ctest)
endfunction()
