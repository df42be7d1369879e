include(GoogleTest)

# Module boundaries
# -----------------
# The repository root is on no include path. Each library has an include root of its own in
# the build tree, `${PROJECT_BINARY_DIR}/include/<library>`, holding a link to each header it
# makes public, at the header's path in the repository. A library defined in
# `platform/tray/CMakeLists.txt` publishes `platform/tray/*.h`; whoever links it writes
# `#include "platform/tray/x.h"`, and finds nothing else of the module: not `src/`, not
# `tests/`. A test-helper library (one made with `TESTING`, or whose sources all lie in
# `testing/`) publishes `platform/tray/testing/*.h` instead. So a file that includes a header of
# a module its target does not link fails to build, and so does one that reaches into another
# module's `src/`.
#
# Inside a module, sources reach their own private headers by the quoted form from their own
# folder (`#include "mount.h"` in `src/`), and the library's `src/` is on its private include
# path. Tests (`velto_test`) and benchmarks (`velto_bench`) see exactly the public headers of
# their DEPS; a module's own tests may add its `src/` with `target_include_directories`.
#
# Links are made when CMake configures; a new header appears at the next build (the header list
# is re-read by every build).

# Public headers of a folder claimed by a library with an explicit HEADERS list, so that a
# second library of the same folder does not publish them too.
define_property(DIRECTORY PROPERTY VELTO_CLAIMED_HEADERS
                BRIEF_DOCS "Headers of this folder published by a library with HEADERS")

# Makes the include root of `name` and links `headers` (paths relative to the current source
# folder) into it.
function(velto_publish_headers name)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(RELATIVE_PATH module ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # Links to headers no longer published go. Files generated into the root (configure_file)
  # stay as they are: emptying the root at every configure gave them a new time, and all that
  # includes them was compiled again after every configure.
  set(published)
  foreach(header ${ARGN})
    list(APPEND published ${root}/${module}/${header})
  endforeach()
  file(GLOB_RECURSE present LIST_DIRECTORIES false ${root}/*)
  foreach(path ${present})
    if(IS_SYMLINK ${path} AND NOT path IN_LIST published)
      file(REMOVE ${path})
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${root}/${module})
  foreach(header ${ARGN})
    get_filename_component(folder ${root}/${module}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${module}/${header} SYMBOLIC)
  endforeach()
  set(VELTO_INCLUDE_ROOT ${root} PARENT_SCOPE)
endfunction()

# velto_library(<name> [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [HEADERS ...] [TESTING])
# A module library, published as described above. Without SOURCES it is header-only. HEADERS
# names its public headers (relative to the module folder) when it publishes only some of the
# folder's; by default it publishes every `*.h` of the folder (of `testing/` for a test-helper
# library) that no other library of the folder claimed.
function(velto_library name)
  cmake_parse_arguments(ARG "TESTING" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;HEADERS" ${ARGN})
  set(testing ${ARG_TESTING})
  if(ARG_SOURCES AND NOT testing)
    set(testing ON)
    foreach(source ${ARG_SOURCES})
      if(NOT source MATCHES "^testing/")
        set(testing OFF)
      endif()
    endforeach()
  endif()

  if(ARG_HEADERS)
    set(headers ${ARG_HEADERS})
    set_property(DIRECTORY APPEND PROPERTY VELTO_CLAIMED_HEADERS ${ARG_HEADERS})
  else()
    set(pattern *.h)
    if(testing)
      set(pattern testing/*.h)
    endif()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    get_property(claimed DIRECTORY PROPERTY VELTO_CLAIMED_HEADERS)
    if(claimed)
      list(REMOVE_ITEM headers ${claimed})
    endif()
  endif()
  velto_publish_headers(${name} ${headers})

  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${VELTO_INCLUDE_ROOT}
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    if(ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "velto_library(${name}): a header-only library has no PRIVATE_DEPS")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${VELTO_INCLUDE_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

# velto_embed_files(<name> HEADER <file name> NAMESPACE <namespace> FILES <file>...)
# A static library holding the bytes of each file, remade whenever one of them changes. Its one
# public header is generated into its include root at the module's path: made in
# app/tray-icons/CMakeLists.txt with HEADER tray_icon_files.h, it is included as
# "app/tray-icons/tray_icon_files.h". The header declares in <namespace>:
#   - one `std::span<const unsigned char>` per file, named after the file's name as given, with
#     every character that is not a letter or a digit turned into "_" ("sync-0.png" gives
#     `sync_0_png`);
#   - `files()`: every file in the order given, as `EmbeddedFile{name, bytes}`.
# Relative file names are taken from the calling folder. Each array holds one 0 byte after the
# file's bytes (outside the span), so a text file can also be handed out as a C string.
function(velto_embed_files name)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE" "FILES" ${ARGN})
  if(NOT ARG_HEADER OR NOT ARG_NAMESPACE OR NOT ARG_FILES)
    message(FATAL_ERROR "velto_embed_files(${name}): HEADER, NAMESPACE and FILES are required")
  endif()
  # Its own include root, which a configure leaves as it is (velto_publish_headers empties a
  # root at every configure: the generated header would be gone, and the embedding and all that
  # includes it would be made again by every build after a configure).
  set(VELTO_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include/${name})
  file(RELATIVE_PATH module ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(MAKE_DIRECTORY ${VELTO_INCLUDE_ROOT}/${module})
  set(include_path ${module}/${ARG_HEADER})
  set(header ${VELTO_INCLUDE_ROOT}/${include_path})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  set(paths)
  foreach(file IN LISTS ARG_FILES)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    list(APPEND paths ${path})
  endforeach()
  # Lists travel to the script with "|" between their items, which no file name here holds.
  list(JOIN paths "|" joined_paths)
  list(JOIN ARG_FILES "|" joined_names)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DINCLUDE=${include_path} -DSOURCE=${source}
            -DNAMESPACE=${ARG_NAMESPACE} -DPATHS=${joined_paths} -DNAMES=${joined_names}
            -P ${VELTO_EMBED_SCRIPT}
    DEPENDS ${paths} ${VELTO_EMBED_SCRIPT}
    COMMENT "Embedding ${name}"
    VERBATIM)
  add_library(${name} STATIC ${source} ${header})
  target_include_directories(${name} PUBLIC ${VELTO_INCLUDE_ROOT})
endfunction()
set(VELTO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

# The heavy third-party headers that most test and benchmark sources include, compiled once for
# all tests and once for all benchmarks (the targets share the compile options that matter to
# GCC). Configure with VELTO_PRECOMPILED_HEADERS=OFF to check that every source still includes
# what it uses.
function(velto_shared_precompiled_headers kind)
  set(pch velto_${kind}_pch)
  if(NOT VELTO_PRECOMPILED_HEADERS OR TARGET ${pch})
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/${pch}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The precompiled headers of the ${kind} targets are built here.\n")
  endif()
  add_library(${pch} OBJECT ${source})
  target_link_libraries(${pch} PRIVATE ${ARGN} nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(${pch} PRIVATE <nlohmann/json.hpp> <fmt/format.h> ${VELTO_PCH_${kind}})
endfunction()
set(VELTO_PCH_test <gtest/gtest.h> <gmock/gmock.h>)
set(VELTO_PCH_bench <benchmark/benchmark.h>)

function(velto_precompile_common_headers name kind)
  if(VELTO_PRECOMPILED_HEADERS)
    target_precompile_headers(${name} REUSE_FROM velto_${kind}_pch)
  endif()
endfunction()

# velto_test(<name> SOURCES ... DEPS ... [LAUNCHER command...] [ONE_PROCESS]
#            [ENVIRONMENT VAR=value...])
# One test binary; each GoogleTest case becomes one CTest test, listed when CTest runs. With
# LAUNCHER, the listing and every case run as arguments of that command. With ONE_PROCESS the
# binary is instead one CTest test of its own name, all cases in one process: for cases that
# share something costly to start (a display and a web view with its three processes).
# ENVIRONMENT is set for every case.
function(velto_test name)
  if(NOT VELTO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ONE_PROCESS" "" "SOURCES;DEPS;LAUNCHER;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  velto_shared_precompiled_headers(test GTest::gtest GTest::gmock)
  velto_precompile_common_headers(${name} test)
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:${name}>)
    if(ARG_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    return()
  endif()
  if(ARG_LAUNCHER)
    # GoogleTest's discovery prefixes this property to the listing and to each case.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  if(ARG_ENVIRONMENT)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# velto_session_test(<name> SOURCES ... DEPS ... [SESSION_OPTIONS ...] [ONE_PROCESS]
#                    [ENVIRONMENT VAR=value...])
# A test binary whose every case runs in a private desktop session of its own
# (scripts/with-test-session.sh: scratch HOME and XDG folders, a private session bus, an
# unlocked Secret Service unless SESSION_OPTIONS say otherwise, e.g. --keyring=none, and with
# --display an X display of its own). With ONE_PROCESS all cases share one session.
function(velto_session_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS" "" "SOURCES;DEPS;SESSION_OPTIONS;ENVIRONMENT" ${ARGN})
  set(one_process)
  if(ARG_ONE_PROCESS)
    set(one_process ONE_PROCESS)
  endif()
  velto_test(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} ${one_process}
             ENVIRONMENT ${ARG_ENVIRONMENT}
             LAUNCHER bash ${VELTO_TEST_SESSION_SCRIPT} ${ARG_SESSION_OPTIONS} --)
endfunction()

# velto_test_probe(<test> <probe> SOURCES ... DEPS ...)
# A small program that the test binary <test> starts. Its path reaches the test's code as the
# macro named after the probe in capitals (velto_credential_probe: VELTO_CREDENTIAL_PROBE).
function(velto_test_probe test probe)
  if(NOT TARGET ${test})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${probe} ${ARG_SOURCES})
  target_link_libraries(${probe} PRIVATE ${ARG_DEPS})
  string(TOUPPER ${probe} macro)
  target_compile_definitions(${test} PRIVATE ${macro}="$<TARGET_FILE:${probe}>")
  add_dependencies(${test} ${probe})
endfunction()

# The session wrapper, for tests that start nested sessions of other kinds themselves.
set(VELTO_TEST_SESSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../scripts/with-test-session.sh)
cmake_path(NORMAL_PATH VELTO_TEST_SESSION_SCRIPT)

# velto_bench(<name> SOURCES ... DEPS ...)
function(velto_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  velto_shared_precompiled_headers(bench benchmark::benchmark)
  velto_precompile_common_headers(${name} bench)
endfunction()
