# cmake -DROOT=<source dir> [-DLIMIT=700] -P check_sizes.cmake
#
# The house keeps every source file under LIMIT lines, split by concern past
# that. Fails naming each C, C++, Python or CMake file of the tree (tracked by
# git, or new and not ignored) that is longer. Outside a git checkout every
# such file under ROOT counts. Run by the size.files_stay_short test.
if(NOT LIMIT)
  set(LIMIT 700)
endif()
set(kinds "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc|ipp|py|cmake)$|(^|/)CMakeLists\\.txt$")

find_program(GIT git)
set(listed 1)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${ROOT}" rev-parse --show-toplevel OUTPUT_VARIABLE top
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  file(REAL_PATH "${ROOT}" real_root)
  if(status EQUAL 0 AND EXISTS "${top}")
    file(REAL_PATH "${top}" top)
  endif()
  # Only where ROOT is a checkout's top: elsewhere (a tree inside an ignored
  # build folder) git would list nothing.
  if(status EQUAL 0 AND top STREQUAL real_root)
    execute_process(COMMAND "${GIT}" -C "${ROOT}" ls-files --cached --others --exclude-standard
                    OUTPUT_VARIABLE listing RESULT_VARIABLE listed ERROR_QUIET)
  endif()
endif()
if(listed EQUAL 0)
  string(REPLACE "\n" ";" files "${listing}")
else()
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
endif()

set(sources "")
foreach(rel IN LISTS files)
  if(rel MATCHES "${kinds}" AND EXISTS "${ROOT}/${rel}" AND NOT IS_DIRECTORY "${ROOT}/${rel}")
    list(APPEND sources "${rel}")
  endif()
endforeach()
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "No source files found under ${ROOT}")
endif()
# wc counts newlines: a last line without one is not counted, a small
# leniency. One call for the whole tree (a CMake loop over the text is slow).
execute_process(COMMAND wc -l ${sources} WORKING_DIRECTORY "${ROOT}" OUTPUT_VARIABLE counted
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wc -l failed (${status})")
endif()
string(REPLACE "\n" ";" rows "${counted}")
set(faults "")
foreach(row IN LISTS rows)
  if(row MATCHES "^ *([0-9]+) (.+)$" AND NOT CMAKE_MATCH_2 STREQUAL "total" AND CMAKE_MATCH_1 GREATER LIMIT)
    list(APPEND faults "${CMAKE_MATCH_2}: ${CMAKE_MATCH_1} lines")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Files over ${LIMIT} lines (split them by concern):\n  ${text}")
endif()
message(STATUS "${count} source files, none over ${LIMIT} lines")
