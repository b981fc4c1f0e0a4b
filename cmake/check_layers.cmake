# cmake -DROOT=<source dir> -DOWN=<folder>[,<folder>...] -DALLOWED=<folder>[,...] [-DINSIDE=<folder>[,...]]
#       -DSTAMP=<file> -P check_layers.cmake
#
# Checks every include of the files under OWN, quoted or angled:
# - one that names engine/..., sdk/... or tests/... must name a header under
#   OWN or ALLOWED;
# - a header in a detail/ folder or named *_internal.h is private to its
#   library: only files under OWN or INSIDE (the library a test folder tests)
#   include it;
# - no include climbs out of its folder with "..", nor names an absolute path:
#   either reaches any header without naming its library.
# Writes STAMP when all is well. See layers.cmake.
string(REPLACE "," ";" own "${OWN}")
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" inside "${INSIDE}")
set(files "")
foreach(dir IN LISTS own)
  file(GLOB_RECURSE dir_files "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.cpp")
  list(APPEND files ${dir_files})
endforeach()

# Whether header starts with one of the folders in the list named by dirs_var.
function(under header dirs_var out)
  set(found FALSE)
  foreach(dir IN LISTS ${dirs_var})
    string(FIND "${header}" "${dir}/" at)
    if(at EQUAL 0)
      set(found TRUE)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(faults "")
foreach(file IN LISTS files)
  file(RELATIVE_PATH rel "${ROOT}" "${file}")
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]+)[\">].*$" "\\1" header "${line}")
    if(header MATCHES "(^|/)\\.\\.(/|$)" OR header MATCHES "^/")
      list(APPEND faults "${rel}: includes ${header}; name the header from the source root (engine/..., sdk/...)")
      continue()
    endif()
    if(NOT header MATCHES "^(engine|sdk|tests)/")
      continue()
    endif()
    under("${header}" own mine)
    if(mine)
      continue()
    endif()
    under("${header}" allowed below)
    if(NOT below)
      list(APPEND faults "${rel}: includes ${header}, against the library order (${OWN} may include ${ALLOWED})")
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
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes against the library order:\n  ${text}")
endif()
file(TOUCH "${STAMP}")
