# `cmake --install` of a build into a fresh prefix, as a person installs the program: the program
# stripped with a link to its debug data, which only the debug component installs (and which holds
# the debug information whenever the build made any: a Release build makes none); the menu entry
# with one main category and the installed program's path.
#   cmake -DBUILD=<build folder> -DPROGRAM=<the built program> -DWORK=<scratch folder> -P install_check.cmake

cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
set(_prefix "${WORK}/prefix")

# Fails with the message unless the condition (an if() expression, as text) holds.
macro(check condition message)
  cmake_language(EVAL CODE "if(NOT (${condition}))\n message(FATAL_ERROR \"${message}\")\nendif()")
endmacro()

function(sections file out)
  execute_process(COMMAND readelf -S -W "${file}" OUTPUT_VARIABLE _text RESULT_VARIABLE _failed ERROR_QUIET)
  check("NOT _failed" "readelf could not read ${file}")
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${_prefix}" RESULT_VARIABLE _failed
                OUTPUT_QUIET)
check("NOT _failed" "cmake --install failed")

set(_program "${_prefix}/lib/veskarn-ui/veskarn-ui")
check("EXISTS \"${_program}\"" "no program at ${_program}")
sections("${_program}" _installed)
string(FIND "${_installed}" ".debug_info" _debug)
check("_debug EQUAL -1" "the installed program still carries its debug data")
string(FIND "${_installed}" ".gnu_debuglink" _link)
check("NOT _link EQUAL -1" "the installed program has no link to its debug data")
check("NOT EXISTS \"${_prefix}/lib/veskarn-ui/.debug\"" "the debug data was installed without being asked for")
file(SIZE "${_program}" _size)
check("_size LESS 50000000" "the installed program is ${_size} bytes")
check("IS_SYMLINK \"${_prefix}/bin/veskarn-ui\"" "no link on PATH")

file(STRINGS "${_prefix}/share/applications/veskarn-ui.desktop" _entry)
set(_main AudioVideo Audio Video Development Education Game Graphics Network Office Science Settings System Utility)
set(_found 0)
foreach(_line IN LISTS _entry)
  if(_line MATCHES "^Categories=(.*)$")
    string(REGEX MATCHALL "[^;]+" _categories "${CMAKE_MATCH_1}")
    foreach(_c IN LISTS _categories)
      if(_c IN_LIST _main)
        math(EXPR _found "${_found} + 1")
      endif()
    endforeach()
  endif()
  if(_line MATCHES "^Exec=(.*)$")
    check("\"${CMAKE_MATCH_1}\" STREQUAL \"${_program}\"" "the menu entry starts ${CMAKE_MATCH_1}")
  endif()
endforeach()
check("_found EQUAL 1" "the menu entry names ${_found} main categories")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${_prefix}" --component debug
                RESULT_VARIABLE _failed OUTPUT_QUIET)
check("NOT _failed" "cmake --install --component debug failed")
set(_debug_file "${_prefix}/lib/veskarn-ui/.debug/veskarn-ui.debug")
check("EXISTS \"${_debug_file}\"" "the debug component installed no ${_debug_file}")
# The debug data kept apart is the built program's: it holds .debug_info exactly when the build
# compiled the program with debug information.
sections("${PROGRAM}" _made)
string(FIND "${_made}" ".debug_info" _made_debug)
sections("${_debug_file}" _kept)
string(FIND "${_kept}" ".debug_info" _debug)
if(_made_debug EQUAL -1)
  check("_debug EQUAL -1" "the debug data holds .debug_info the build never made")
else()
  check("NOT _debug EQUAL -1" "the debug data holds no .debug_info")
endif()
file(REMOVE_RECURSE "${WORK}")
