# cmake -DROOT=<source dir> -DLIST=<releases list> [-DSTAMP=<file>] -P check_gil.cmake
#
# The one way the extension gives up the GIL is module/gil.h. Reads every C
# and C++ file under ROOT/module and ROOT/bindings (comments dropped) and:
# - refuses every other way of releasing the GIL anywhere but module/gil.h
#   and module/gil.cpp: pybind11's gil_scoped_release (and a call guard made
#   of it or of GilRelease), PyEval_SaveThread and PyEval_ReleaseThread,
#   Py_BEGIN_ALLOW_THREADS and Py_UNBLOCK_THREADS, PyEval_ReleaseLock, and
#   GilRelease itself (which only the node GIL lane holds across calls);
# - holds the bindings to LIST (cmake/gil_releases.txt): each file with
#   interruptible waits (call_interruptibly, wait_without_gil_interruptibly)
#   names the bindings that wait there, and each file's plain releases
#   (without_gil, without_gil_if_held), which may never wait outside the
#   process, are counted there with their reason.
# Prints the bindings that wait; writes STAMP when all is well.
set(refused_everywhere
    "gil_scoped_release" "PyEval_SaveThread" "PyEval_ReleaseThread" "Py_BEGIN_ALLOW_THREADS"
    "Py_UNBLOCK_THREADS" "PyEval_ReleaseLock" "GilRelease")
# module/gil.h is the one way; the node GIL lane, which hands the GIL from one
# of a run's Python calls to the next (and keeps it between a Python thread's
# own nodes), is built on it and is the one place that holds a release open
# across calls.
set(home "module/gil.h" "module/gil.cpp" "bindings/node/gil_lane.h" "bindings/node/gil_lane.cpp")

set(files "")
foreach(dir IN ITEMS module bindings)
  foreach(ext IN ITEMS h hh hpp hxx inc ipp tpp c cc cpp cxx)
    file(GLOB_RECURSE found "${ROOT}/${dir}/*.${ext}")
    list(APPEND files ${found})
  endforeach()
endforeach()
list(SORT files)

# The list: waits and plain counts, by file.
set(listed_waits "")
file(STRINGS "${LIST}" lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^waits ([^ ]+) \\| (.+)$")
    set(waits_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    list(APPEND listed_waits "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^plain ([^ ]+) ([0-9]+) \\| .+$")
    set(plain_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  elseif(NOT line MATCHES "^(#.*)?$")
    message(FATAL_ERROR "${LIST}: cannot read \"${line}\"")
  endif()
endforeach()

set(problems "")
set(waiting "")
foreach(path IN LISTS files)
  file(RELATIVE_PATH rel "${ROOT}" "${path}")
  file(READ "${path}" text)
  # Comments and string literals never release anything.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "\"([^\"\\\\\n]|\\\\.)*\"" "\"\"" text "${text}")
  if(NOT rel IN_LIST home)
    foreach(word IN LISTS refused_everywhere)
      if(text MATCHES "(^|[^A-Za-z0-9_])${word}([^A-Za-z0-9_]|$)")
        list(APPEND problems "${rel}: releases the GIL with ${word}, not through module/gil.h (call_interruptibly for a wait outside the process)")
      endif()
    endforeach()
  endif()
  if(NOT rel MATCHES "^bindings/")
    continue()
  endif()
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(call_interruptibly|wait_without_gil_interruptibly)[ \t\n]*[(<]" waits "${text}")
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])without_gil(_if_held)?[ \t\n]*[(<]" plain "${text}")
  list(LENGTH waits wait_count)
  list(LENGTH plain plain_count)
  if(wait_count GREATER 0 AND NOT DEFINED waits_${rel})
    list(APPEND problems "${rel}: waits interruptibly, but is not listed in ${LIST}: add \"waits ${rel} | <the bindings that wait>\"")
  elseif(wait_count EQUAL 0 AND DEFINED waits_${rel})
    list(APPEND problems "${rel}: listed as waiting in ${LIST}, but has no interruptible wait")
  elseif(wait_count GREATER 0)
    list(APPEND waiting "  ${rel}: ${waits_${rel}}")
  endif()
  set(allowed 0)
  if(DEFINED plain_${rel})
    set(allowed ${plain_${rel}})
  endif()
  if(NOT plain_count EQUAL allowed)
    list(APPEND problems "${rel}: releases the GIL plainly ${plain_count} time(s), ${LIST} counts ${allowed}: a call that waits outside the process goes through call_interruptibly, work that does not is counted there with its reason")
  endif()
endforeach()
foreach(rel IN LISTS listed_waits)
  if(NOT EXISTS "${ROOT}/${rel}")
    list(APPEND problems "${rel}: listed in ${LIST}, but there is no such file")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "GIL released outside the one way (module/gil.h):\n${text}")
endif()
list(JOIN waiting "\n" text)
message(STATUS "Bindings that wait outside the process, through the one interruptible wait:\n${text}")
if(STAMP)
  file(WRITE "${STAMP}" "")
endif()
