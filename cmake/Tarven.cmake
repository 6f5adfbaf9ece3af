# Helpers that give every library, module, program and test of the tree the same shape.
include(GenerateExportHeader)

set(TARVEN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# Adds each listed folder that has a CMakeLists.txt of its own.
function(tarven_add_folders)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds tests/ of the calling folder when testing is on.
function(_tarven_add_tests_folder)
  if(BUILD_TESTING AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(tests)
  endif()
endfunction()

# tarven_library(<Name> [STATIC] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A shared library lib<Name>.so (or a static PIC library) with its public headers under
# include/ and an export header <Name>/<Name>Export.h that defines <NAME>_EXPORT.
function(tarven_library name)
  cmake_parse_arguments(ARG "STATIC" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_STATIC)
    add_library(${name} STATIC ${ARG_SOURCES})
  else()
    add_library(${name} SHARED ${ARG_SOURCES})
  endif()
  string(TOUPPER ${name} upper)
  generate_export_header(${name}
    BASE_NAME ${name}
    EXPORT_MACRO_NAME ${upper}_EXPORT
    EXPORT_FILE_NAME ${TARVEN_GENERATED_DIR}/${name}/${name}Export.h)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${TARVEN_GENERATED_DIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _tarven_add_tests_folder()
endfunction()

# tarven_module(<Name> SOURCES ... [DEPS ...]): a run-time module <Name>.so, loaded with dlopen.
function(tarven_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# tarven_companion(<Name> OF <Library> SOURCES ... [DEPS ...])
# A companion module <Name>.so of the shared library <Library>: code that needs large outside
# libraries (codecs, parsers) which most programs never use. <Library> defines forwarders of
# the module's functions that load it with platform::CompanionEntry at the first call, so a
# program loads those libraries only when a file needs them. The module sees the library's
# own headers, links the library and DEPS with every symbol resolved, and is linked with
# -Bsymbolic: its definitions bind inside it although the forwarders carry the same names.
# Every program, test and fuzz target of the tree depends on every companion, so that
# building one of them builds the modules it may load.
function(tarven_companion name)
  cmake_parse_arguments(ARG "" "OF" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${ARG_OF},INCLUDE_DIRECTORIES>)
  target_link_libraries(${name} PRIVATE ${ARG_OF} ${ARG_DEPS})
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic ${TARVEN_MODULE_NO_UNDEFINED})
  # Thread-local variables of the module in the static TLS block that the loader keeps for
  # modules loaded later, not in blocks allocated per thread at first use, which the leak
  # checker of sanitizer builds cannot walk at exit (it crashes).
  target_compile_options(${name} PRIVATE -ftls-model=initial-exec)
  set_property(GLOBAL APPEND PROPERTY TARVEN_COMPANIONS ${name})
endfunction()

# Programs, tests and fuzz targets (TARVEN_RUNNABLES) depend on every companion module; added
# at the end of the top-level folder, when all of them are known.
function(_tarven_depend_on_companions)
  get_property(companions GLOBAL PROPERTY TARVEN_COMPANIONS)
  get_property(runnables GLOBAL PROPERTY TARVEN_RUNNABLES)
  if(NOT companions)
    return()
  endif()
  foreach(target IN LISTS runnables)
    add_dependencies(${target} ${companions})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarven_depend_on_companions)

# tarven_program(<Name> SOURCES ... [DEPS ...]): a program in the common bin folder.
function(tarven_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TARVEN_RUNNABLES ${name})
  _tarven_add_tests_folder()
endfunction()

# Definitions that every test and fuzz target gets: where the sources and their data lie.
function(_tarven_test_definitions name)
  target_compile_definitions(${name} PRIVATE
    TARVEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARVEN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    TARVEN_BIN_DIR="${TARVEN_BIN_DIR}")
endfunction()

# Every test program compiles against one precompiled header of GoogleTest and the standard
# headers tests use most, built once (by the target tarven_test_pch, made at the end of the
# top-level folder so it carries the tree's flags and nothing of a subfolder's).
set(TARVEN_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib>
  <cstring> <filesystem> <fstream> <functional> <limits> <memory> <random> <sstream>
  <string> <thread> <vector>)

function(_tarven_make_test_pch)
  get_property(tests GLOBAL PROPERTY TARVEN_TEST_TARGETS)
  if(NOT tests)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/tarven_test_pch.cpp)
  file(WRITE ${source} "int main() { return 0; }\n")
  add_executable(tarven_test_pch EXCLUDE_FROM_ALL ${source})
  set_target_properties(tarven_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  target_link_libraries(tarven_test_pch PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_options(tarven_test_pch PRIVATE -Winvalid-pch)
  target_precompile_headers(tarven_test_pch PRIVATE ${TARVEN_TEST_PCH_HEADERS})
  set_property(TARGET ${tests} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM tarven_test_pch)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarven_make_test_pch)

# tarven_test(<Name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest program whose cases CTest discovers one by one. Its sources see the shared
# precompiled header above (-Winvalid-pch warns should a target's flags make it unusable).
function(tarven_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  _tarven_test_definitions(${name})
  set_property(GLOBAL APPEND PROPERTY TARVEN_TEST_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY TARVEN_RUNNABLES ${name})
  target_compile_options(${name} PRIVATE -Winvalid-pch)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# tarven_fuzz(<Name> SOURCES ... [DEPS ...] [RUNS n] [SEEDS dir] [MAX_LEN bytes])
# A fuzz target of a reader of outside data: a source that defines
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
# (and optionally void TarvenFuzzSeeds(std::vector<std::vector<uint8_t>>&) for seeds made in
# code). Seed files come from SEEDS and from data/fuzz-seeds/<Name> or tests/data/fuzz-seeds/
# <Name> beside the calling CMakeLists.txt. Normally it is driven by our deterministic
# mutation driver for RUNS inputs and runs as a CTest test with the label "fuzz" (make test);
# with TARVEN_FUZZ it is linked with libFuzzer instead and make fuzz runs it (no CTest test).
# MAX_LEN is the longest input either makes (-max_len); without it libFuzzer takes the
# longest seed up to 1 MiB (at least 4 KB) and our driver 1 MiB. A target whose seeds must be
# large to reach what they are for (a reader's batch boundary) names a length that keeps them.
if(TARVEN_FUZZ)
  add_custom_target(tarven_fuzz_targets)
endif()

function(tarven_fuzz name)
  cmake_parse_arguments(ARG "" "RUNS;SEEDS;MAX_LEN" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  set(max_len_arg)
  if(ARG_MAX_LEN)
    set(max_len_arg -max_len=${ARG_MAX_LEN})
  else()
    set(ARG_MAX_LEN 0)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} TarvenFuzzDriver)
  _tarven_test_definitions(${name})
  set_property(GLOBAL APPEND PROPERTY TARVEN_RUNNABLES ${name})
  set(seed_dirs)
  if(ARG_SEEDS)
    get_filename_component(dir ${ARG_SEEDS} ABSOLUTE)
    list(APPEND seed_dirs ${dir})
  endif()
  foreach(dir ${CMAKE_CURRENT_SOURCE_DIR}/data/fuzz-seeds/${name}
              ${CMAKE_CURRENT_SOURCE_DIR}/tests/data/fuzz-seeds/${name})
    # Watched, so that seed files added or removed later reach the command lines.
    file(GLOB seed_files CONFIGURE_DEPENDS ${dir}/*)
    if(seed_files)
      list(APPEND seed_dirs ${dir})
    endif()
  endforeach()
  if(TARVEN_FUZZ)
    add_dependencies(tarven_fuzz_targets ${name})
    string(REPLACE ";" "\t" seed_fields "${seed_dirs}")
    set_property(GLOBAL APPEND_STRING PROPERTY TARVEN_FUZZ_LIST "${name}\t${ARG_MAX_LEN}\t${seed_fields}\n")
  else()
    add_test(NAME ${name} COMMAND ${name} -runs=${ARG_RUNS} ${max_len_arg} ${seed_dirs})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
  endif()
endfunction()

# With TARVEN_FUZZ, <build>/fuzz-targets.txt lists every fuzz target, one a line: its name, its
# MAX_LEN (0: libFuzzer's choice), then its seed folders, separated by tabs (scripts/fuzz.sh
# reads it).
function(_tarven_write_fuzz_list)
  get_property(list GLOBAL PROPERTY TARVEN_FUZZ_LIST)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${list}")
endfunction()
if(TARVEN_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarven_write_fuzz_list)
endif()
