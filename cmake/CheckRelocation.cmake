# Puts an installed tree where it was never meant to go and checks that the program there still finds its own
# shortcut and holds no path of the machine that built it. The tree is either an archive made by cpack
# (ARCHIVE) or what `cmake --install --strip` writes; it is moved to a fresh prefix outside the build and
# source trees once it is complete. The copy of the program aimed at the simulator (SIMULATED_CLI, the same
# code with the tool paths of the fake Shortcuts and open tools) joins it there and runs `install-shortcut`
# through a link in yet another folder, as Homebrew links a keg's program; the fake open tool's log says which
# file it was handed.
# A developer's build (SOURCE_TREE_SHORTCUT) names its source tree by design, to find the shortcut there; it
# still must not name its build tree.
# cmake -D BINARY_DIR=... -D SOURCE_DIR=... [-D SIMULATED_CLI=...] [-D ARCHIVE=...] [-D SANITIZED=0|1]
#       [-D SOURCE_TREE_SHORTCUT=0|1] -P CheckRelocation.cmake

cmake_minimum_required(VERSION 3.25)

set(failures 0)
macro(fail message)
  message(SEND_ERROR "FAIL ${message}")
  math(EXPR failures "${failures} + 1")
endmacro()

set(temporary "$ENV{TMPDIR}")
if(temporary STREQUAL "")
  set(temporary /tmp)
endif()
string(RANDOM LENGTH 12 suffix)
file(REAL_PATH "${temporary}" temporary)
set(work "${temporary}/tallisk-relocation-${suffix}")
file(MAKE_DIRECTORY "${work}")
set(prefix "${work}/prefix")

if(ARCHIVE)
  file(ARCHIVE_EXTRACT INPUT "${ARCHIVE}" DESTINATION "${work}/unpacked")
  file(GLOB top "${work}/unpacked/*")
  list(LENGTH top top_count)
  if(NOT top_count EQUAL 1)
    message(FATAL_ERROR "${ARCHIVE} does not hold one top folder: ${top}")
  endif()
  file(RENAME "${top}" "${prefix}")
  set(origin "the archive ${ARCHIVE}")
else()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --install "${BINARY_DIR}" --prefix "${work}/staged" --strip
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install into ${work}/staged failed (${status}):\n${output}")
  endif()
  file(RENAME "${work}/staged" "${prefix}")
  set(origin "cmake --install --strip")
endif()

# What the program holds: no byte string naming the source or the build folder. The debug information names
# them by design and is not shipped (the packages and `--strip` remove it); a sanitized build names its
# source files in the instrumentation and is never shipped either.
if(SANITIZED)
  message(STATUS "a sanitized build names its source files in its instrumentation: its paths are not checked")
else()
  find_program(STRINGS strings REQUIRED)
  execute_process(COMMAND ${STRINGS} -a "${prefix}/bin/tallisk" OUTPUT_VARIABLE held RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strings failed on ${prefix}/bin/tallisk")
  endif()
  if(SOURCE_TREE_SHORTCUT)
    set(named_paths "${BINARY_DIR}")
  else()
    set(named_paths "${SOURCE_DIR}" "${BINARY_DIR}")
  endif()
  set(build_paths ${named_paths})
  foreach(path IN LISTS named_paths)
    file(REAL_PATH "${path}" real)
    list(APPEND build_paths "${real}")
  endforeach()
  list(REMOVE_DUPLICATES build_paths)
  foreach(path IN LISTS build_paths)
    string(FIND "${held}" "${path}" found)
    if(NOT found EQUAL -1)
      fail("bin/tallisk from ${origin} holds the build machine's path ${path}")
    endif()
  endforeach()
endif()

# The copy beside the program comes first in its search, before /usr/local/share/tallisk and the source tree.
if(NOT SIMULATED_CLI)
  message(STATUS "no simulator in this build: the relocated install-shortcut is not run")
else()
  file(REAL_PATH "${SIMULATED_CLI}" simulated)
  file(COPY_FILE "${simulated}" "${prefix}/bin/tallisk-simulated")
  file(CHMOD "${prefix}/bin/tallisk-simulated" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(MAKE_DIRECTORY "${work}/links/bin" "${work}/home" "${work}/tmp")
  file(CREATE_LINK ../../prefix/bin/tallisk-simulated "${work}/links/bin/tallisk" SYMBOLIC)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "TALLISK_SIMULATOR_HOME=${work}/home" "TALLISK_SIMULATOR_LOG=${work}/log.jsonl"
      "TMPDIR=${work}/tmp" "${work}/links/bin/tallisk" install-shortcut
    WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT output STREQUAL "The Tallisk Agent Bridge shortcut is installed.\n")
    fail("install-shortcut in the prefix from ${origin} ended with status ${status}:\n${output}${errors}")
  endif()
  set(opened "")
  if(EXISTS "${work}/log.jsonl")
    file(STRINGS "${work}/log.jsonl" runs)
    foreach(run IN LISTS runs)
      string(JSON program GET "${run}" program)
      if(program STREQUAL "fake-open")
        string(JSON argument GET "${run}" argv 1)
        list(APPEND opened "${argument}")
      endif()
    endforeach()
  endif()
  set(own "${prefix}/share/tallisk/Tallisk Agent Bridge.shortcut")
  if(NOT opened STREQUAL own)
    fail("install-shortcut in the prefix from ${origin} opened \"${opened}\", not its own ${own}")
  endif()
endif()

if(failures EQUAL 0)
  file(REMOVE_RECURSE "${work}")
  message(STATUS "relocated install (${origin}): 1 passed, 0 failed")
else()
  message(FATAL_ERROR "relocated install (${origin}): 0 passed, 1 failed (${failures} problems; kept in ${work})")
endif()
