# cmake -DROOT=<source dir> -DLIST=<owners list> -P check_fork.cmake
#
# An object that owns a connection, session, server, thread or lock belongs
# to the process that made it, and says so through the one fork registry
# (sdk/core/fork.h). Reads every C and C++ file under ROOT/engine, ROOT/sdk,
# ROOT/module and ROOT/bindings (comments and string literals dropped) and:
# - refuses pthread_atfork anywhere but sdk/core/fork.cpp, the registry;
# - finds the files that own a thread (std::thread, std::jthread,
#   pthread_create), a child process (fork, _Fork, posix_spawn, socketpair),
#   a connection (an HttpClient, a sqlite3 or pg_conn handle), or a lock a
#   forked child would share (an open file description lock), and holds
#   them to LIST (cmake/fork_owners.txt), where each is named with how its
#   objects meet a fork:
#     refuses <file> | ...   in a forked child every use refuses (an Owner)
#     own <file> | ...       a child uses its own (a PerProcess, a stamp)
#     registry <file> | ...  a process-wide part a child resets (on_fork,
#                            hold_across_fork, a stamp)
#   each of which uses ovra::fork itself;
#     via <file> <owner> | ...  its objects belong to another listed file's
#                            (a transport to its session), which may own
#                            them without naming them;
#     none <file> | ...      never in a process that forks, with the reason.
#   A file that owns such things and is not listed, or is listed and owns
#   none, is refused.
set(files "")
foreach(dir IN ITEMS engine sdk module bindings)
  foreach(ext IN ITEMS h hh hpp hxx inc ipp tpp c cc cpp cxx)
    file(GLOB_RECURSE found "${ROOT}/${dir}/*.${ext}")
    list(APPEND files ${found})
  endforeach()
endforeach()
list(SORT files)

set(listed "")
set(owners_of_others "")
file(STRINGS "${LIST}" lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^(refuses|own|registry|none) ([^ ]+) \\| .+$")
    set(how_${CMAKE_MATCH_2} "${CMAKE_MATCH_1}")
    list(APPEND listed "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^via ([^ ]+) ([^ ]+) \\| .+$")
    set(how_${CMAKE_MATCH_1} "via")
    set(via_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    list(APPEND listed "${CMAKE_MATCH_1}")
    list(APPEND owners_of_others "${CMAKE_MATCH_2}")
  elseif(NOT line MATCHES "^(#.*)?$")
    message(FATAL_ERROR "${LIST}: cannot read \"${line}\"")
  endif()
endforeach()

set(owning "(^|[^A-Za-z0-9_])(std::j?thread([^:A-Za-z0-9_]|$)|pthread_create[ \t\n]*\\(|_Fork[ \t\n]*\\(|posix_spawnp?[ \t\n]*\\(|socketpair[ \t\n]*\\(|HttpClient([^A-Za-z0-9_]|$)|sqlite3[ \t\n]*\\*|pg_conn[ \t\n]*\\*|PGconn([^A-Za-z0-9_]|$)|F_OFD_SETLKW?([^A-Za-z0-9_]|$))")
set(forking "(^|[^A-Za-z0-9_:])::fork[ \t\n]*\\(")
set(problems "")
set(seen "")
foreach(path IN LISTS files)
  file(RELATIVE_PATH rel "${ROOT}" "${path}")
  file(READ "${path}" text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "\"([^\"\\\\\n]|\\\\.)*\"" "\"\"" text "${text}")
  if(NOT rel STREQUAL "sdk/core/fork.cpp" AND text MATCHES "(^|[^A-Za-z0-9_])pthread_atfork[ \t\n]*\\(")
    list(APPEND problems "${rel}: calls pthread_atfork: register with the one fork registry (sdk/core/fork.h) instead")
  endif()
  set(owns FALSE)
  if(text MATCHES "${owning}" OR text MATCHES "${forking}")
    set(owns TRUE)
  endif()
  if(rel MATCHES "^sdk/core/fork\\.")
    continue()  # the registry itself
  endif()
  if(owns)
    list(APPEND seen "${rel}")
    if(NOT DEFINED how_${rel})
      list(APPEND problems "${rel}: owns a thread, a process, a connection or a file lock, but is not listed in ${LIST}: say how its objects meet a fork (refuses, own, registry, via or none)")
    elseif(how_${rel} MATCHES "^(refuses|own|registry)$" AND NOT text MATCHES "ovra::fork::")
      list(APPEND problems "${rel}: listed as \"${how_${rel}}\" in ${LIST}, but uses no part of the fork registry (ovra::fork)")
    elseif(how_${rel} STREQUAL "via" AND NOT how_${via_${rel}} MATCHES "^(refuses|own|registry)$")
      list(APPEND problems "${rel}: listed as belonging to ${via_${rel}}, which ${LIST} does not list as refusing, own or registry")
    endif()
  endif()
endforeach()
foreach(rel IN LISTS listed)
  if(NOT rel IN_LIST seen AND NOT rel IN_LIST owners_of_others)
    list(APPEND problems "${rel}: listed in ${LIST}, but owns no thread, process, connection or file lock (or does not exist)")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "What a process made must belong to it (sdk/core/fork.h):\n${text}")
endif()
list(LENGTH seen count)
message(STATUS "Files owning threads, processes, connections or file locks, each meeting a fork as cmake/fork_owners.txt says: ${count}")
