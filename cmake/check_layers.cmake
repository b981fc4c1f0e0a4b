# cmake -DROOT=<source dir> -DFILE=<file> -DOWN=<folder>[,<folder>...] -DALLOWED=<folder>[,...]
#       [-DINSIDE=<folder>[,...]] -DCOMPILER=<c++> -DFLAGS=<flag>|<flag>... -DSTAMP=<file>
#       -P check_layers.cmake
#
# Judges the includes of one C or C++ file of OWN (a header, a source, an .inc
# and the like) as the compiler sees them: the compiler preprocesses the file
# with its target's language flags and definitions and prints each header it
# opens, nested under the file that included it (-H). Whatever the spelling
# (%:include, a comment or a line splice inside the directive, a macro,
# #include_next, #import, "..", an angled or a quoted name), what is judged is
# the header the compiler opened. Only this tree's headers are opened: the
# source root is the one include folder and the compiler's own are left out
# (-nostdinc), and a header found nowhere counts as generated (-MG), so a
# standard or third-party header costs nothing and is not ours to judge; the
# compiler's dependency list (-M) names the headers it did not find, and one
# that names a path in this tree fails the check. No header of this tree
# chooses what it includes by what a third-party header defines, so what is
# opened is what the build opens. Then, for each header the file itself
# includes:
# - a header of this tree must lie under OWN or ALLOWED; module/, bindings/
#   and python/ are the Python extension, which no library and no library test
#   includes;
# - a header in a detail/ folder or named *_internal.h is private to its
#   library: only files under OWN or INSIDE (the library a test folder tests)
#   include it.
# The headers those include are judged where they live (each folder's files
# are checked against that folder's own order). A file the compiler cannot
# preprocess fails the check with the compiler's message. Writes STAMP when
# all is well. See layers.cmake.
string(REPLACE "," ";" own "${OWN}")
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" inside "${INSIDE}")
# The language flags and definitions of the file's target; include folders
# other than the source root are not searched (see above).
string(REPLACE "|" ";" given "${FLAGS}")
set(flags -nostdinc "-I${ROOT}")
foreach(flag IN LISTS given)
  if(NOT flag MATCHES "^-(I|isystem)" AND NOT flag STREQUAL "-D")
    list(APPEND flags "${flag}")
  endif()
endforeach()
# The top folders of this tree an include can reach.
set(tree_folders engine sdk tests module bindings python bench)
set(extension_folders module bindings python)

# Whether path starts with one of the folders in the list named by dirs_var.
function(under path dirs_var out)
  set(found FALSE)
  foreach(dir IN LISTS ${dirs_var})
    string(FIND "${path}" "${dir}/" at)
    if(at EQUAL 0)
      set(found TRUE)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

file(RELATIVE_PATH rel "${ROOT}" "${FILE}")
# Preprocessing only, every file as C++. (-fdirectives-only would be cheaper
# still, but GCC 12 then reads no %:include.)
execute_process(COMMAND "${COMPILER}" ${flags} -x c++ -M -MG -H -w "${FILE}"
                WORKING_DIRECTORY "${ROOT}" OUTPUT_VARIABLE deps ERROR_VARIABLE tree RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # The compiler's messages, without the tree of what it opened.
  string(REGEX REPLACE "(^|\n)\\.+ [^\n]*" "" said "${tree}")
  message(FATAL_ERROR "${rel}: the compiler could not read its includes:\n${said}")
endif()
# Headers not found: the dependency list names them as the directive did.
string(REGEX REPLACE "^[^:]*:" "" deps "${deps}")
string(REGEX REPLACE "\\\\\n" " " deps "${deps}")
string(REGEX REPLACE "[ \t\n]+" ";" deps "${deps}")
set(missing "")
foreach(dep IN LISTS deps)
  if(dep STREQUAL "" OR IS_ABSOLUTE "${dep}" OR EXISTS "${ROOT}/${dep}")
    continue()
  endif()
  string(REGEX REPLACE "^(\\./)+" "" name "${dep}")
  under("${name}" tree_folders ours)
  if(ours)
    list(APPEND missing "${dep}")
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " text)
  message(FATAL_ERROR "${rel}: the compiler could not read its includes: no such header ${text}")
endif()

set(faults "")
string(REPLACE ";" "\\;" tree "${tree}")
string(REPLACE "\n" ";" entries "${tree}")
foreach(entry IN LISTS entries)
  # ". header" is an include of the file itself; ".. header" one of that
  # header's, and so on.
  if(NOT entry MATCHES "^\\. +(.+)$")
    continue()
  endif()
  get_filename_component(abs "${CMAKE_MATCH_1}" ABSOLUTE BASE_DIR "${ROOT}")
  file(RELATIVE_PATH header "${ROOT}" "${abs}")
  under("${header}" tree_folders ours)
  if(NOT ours OR header MATCHES "^\\.\\./")
    continue()
  endif()
  under("${header}" own mine)
  if(mine)
    continue()
  endif()
  under("${header}" allowed below)
  if(NOT below)
    under("${header}" extension_folders extension)
    if(extension)
      list(APPEND faults "${rel}: includes ${header}, part of the Python extension (${OWN} may include ${ALLOWED})")
    else()
      list(APPEND faults "${rel}: includes ${header}, against the library order (${OWN} may include ${ALLOWED})")
    endif()
    continue()
  endif()
  under("${header}" inside tested)
  if(tested)
    continue()
  endif()
  if(header MATCHES "/detail/")
    string(REGEX REPLACE "/detail/.*$" "" owner "${header}")
    list(APPEND faults "${rel}: includes ${header}, private to ${owner}")
  elseif(header MATCHES "_internal\\.h$")
    get_filename_component(owner "${header}" DIRECTORY)
    list(APPEND faults "${rel}: includes ${header}, private to ${owner}")
  endif()
endforeach()
if(faults)
  list(REMOVE_DUPLICATES faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes against the library order:\n  ${text}")
endif()
file(TOUCH "${STAMP}")
