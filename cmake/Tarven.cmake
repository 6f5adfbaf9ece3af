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

# tarven_program(<Name> SOURCES ... [DEPS ...]): a program in the common bin folder.
function(tarven_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  _tarven_add_tests_folder()
endfunction()

# Definitions that every test and fuzz target gets: where the sources and their data lie.
function(_tarven_test_definitions name)
  target_compile_definitions(${name} PRIVATE
    TARVEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARVEN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    TARVEN_BIN_DIR="${TARVEN_BIN_DIR}")
endfunction()

# tarven_test(<Name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest program whose cases CTest discovers one by one.
function(tarven_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  _tarven_test_definitions(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# tarven_fuzz(<Name> SOURCES ... [DEPS ...] [RUNS n] [SEEDS dir])
# A parser fuzz target (LLVMFuzzerTestOneInput). Under g++ it is driven by our own
# deterministic mutation driver and runs as a CTest test with the label "fuzz".
function(tarven_fuzz name)
  cmake_parse_arguments(ARG "" "RUNS;SEEDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} TarvenFuzzDriver)
  _tarven_test_definitions(${name})
  set(seed_args)
  if(ARG_SEEDS)
    set(seed_args ${ARG_SEEDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} -runs=${ARG_RUNS} ${seed_args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
