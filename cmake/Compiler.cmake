# Warnings, sanitizers, link habits and the compiler cache for every target of the tree.
add_compile_options(-Wall -Wextra)

# A program or library names (DT_NEEDED) only the shared libraries whose symbols it uses, not
# every library its dependencies pass on, so that a start loads and relocates no more than it
# needs (see cmake/README.md, "Start-up").
add_link_options(LINKER:--as-needed)

if(TARVEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARVEN_FUZZ)
  # Coverage-guided fuzzing: every object carries libFuzzer's coverage feedback, and the fuzz
  # targets link its runtime (the variant without a main: tools/fuzzdriver has the entry).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARVEN_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                  OUTPUT_VARIABLE _runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(TARVEN_LIBFUZZER_RUNTIME
      ${_runtime_dir}/libclang_rt.fuzzer_no_main-${CMAKE_SYSTEM_PROCESSOR}.a)
  if(NOT EXISTS ${TARVEN_LIBFUZZER_RUNTIME})
    message(FATAL_ERROR "libFuzzer runtime ${TARVEN_LIBFUZZER_RUNTIME} missing "
                        "(Debian: libclang-rt-14-dev; make fuzz installs it)")
  endif()
endif()
# Modules with an export list are linked with every symbol resolved, except where clang's
# sanitizer runtimes live in the programs only (their symbols stay open in the modules).
set(TARVEN_MODULE_NO_UNDEFINED -Wl,--no-undefined)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (TARVEN_SANITIZE OR TARVEN_TSAN OR TARVEN_FUZZ))
  set(TARVEN_MODULE_NO_UNDEFINED)
endif()
if(TARVEN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Clones in different folders share cache hits: paths are made relative to the source
# tree and the working directory is not hashed. The sloppiness lets ccache cache the
# compilations that use the tests' precompiled header.
find_program(TARVEN_CCACHE ccache)
if(TARVEN_CCACHE)
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
                CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros ${TARVEN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
