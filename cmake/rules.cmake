# The house rules, held by every build on what it compiled (cmake/rules/).
#
# Every compile goes through the launcher cmake/rules/record.py, which keeps
# beside each object what the compiler saw: the tree of files it opened (-H),
# for the extension's units the uses of the GIL helpers in the preprocessed
# unit, and, in the build that runs the source checks, the lines compiled only
# with NDEBUG. The target house_rules, part of every build (the test build,
# the sanitizer builds, a wheel), then runs cmake/rules/check.py over them:
# the libraries' include order, the GIL's one way, the fork registry's,
# release-only code and the tree's symbolic links. docs/architecture.md says
# what each rule refuses.
#
# The layer map the include check reads is written here from the targets'
# links: a library's files may include headers of its own folder and of the
# libraries it links, directly or through others; the extension's folders
# (module/, bindings/) those of every library the extension links; the
# test-only extension (tests/testing_module/) what the extension may and the
# extension's own headers; a library's C++ tests (tests/cpp/<lib>/) what the
# library may, its private headers and the test helpers of the libraries below
# it; the benchmark harnesses (bench/cpp/) what they link. No allowed list is
# written out a second time.

# Call before any target exists: every target's compiles go through the
# launcher (kept in front of a launcher already given, such as ccache).
function(tarvello_record_compiles)
  set(record "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/cmake/rules/record.py" "--root=${CMAKE_SOURCE_DIR}")
  set(TARVELLO_RECORD "${record}" PARENT_SCOPE)
  set(TARVELLO_RECORD_LAUNCHER "${CMAKE_CXX_COMPILER_LAUNCHER}" PARENT_SCOPE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${record} -- ${CMAKE_CXX_COMPILER_LAUNCHER} PARENT_SCOPE)
  set(CMAKE_C_COMPILER_LAUNCHER ${record} -- ${CMAKE_C_COMPILER_LAUNCHER} PARENT_SCOPE)
endfunction()

# Our libraries among target's link dependencies, transitively, target included.
# The walk passes through targets that are not our libraries (the extension's
# helper library) so that what they link counts too.
function(tarvello_layer_libs target out)
  set(queue ${target})
  set(seen "")
  set(libs "")
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_property(dir GLOBAL PROPERTY TARVELLO_DIR_${t})
    if(dir)
      list(APPEND libs ${t})
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own_deps ${t} LINK_LIBRARIES)
      list(APPEND deps ${own_deps})
    endif()
    foreach(d IN LISTS deps)
      if(TARGET ${d})
        list(APPEND queue ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# The same libraries as folders.
function(tarvello_layer_dirs target out)
  tarvello_layer_libs(${target} libs)
  set(dirs "")
  foreach(lib IN LISTS libs)
    get_property(dir GLOBAL PROPERTY TARVELLO_DIR_${lib})
    list(APPEND dirs ${dir})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# A JSON list of strings.
function(tarvello_json_list out)
  set(items "")
  foreach(item IN LISTS ARGN)
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# Appends one group of the layer map to the list named groups in the caller.
macro(tarvello_layer_group target own allowed inside)
  tarvello_json_list(_own ${own})
  tarvello_json_list(_allowed ${allowed})
  tarvello_json_list(_inside ${inside})
  list(APPEND groups "{\"target\": \"${target}\", \"own\": ${_own}, \"allowed\": ${_allowed}, \"inside\": ${_inside}}")
endmacro()

# Call once every target exists.
function(tarvello_house_rules)
  set(groups "")
  set(kinds "")
  set(checked "")
  get_property(libs GLOBAL PROPERTY TARVELLO_STAND_INS)
  foreach(lib IN LISTS libs)
    get_property(dir GLOBAL PROPERTY TARVELLO_DIR_${lib})
    tarvello_layer_dirs(${lib} allowed)
    tarvello_layer_group(${lib} "${dir}" "${allowed}" "")
    list(APPEND kinds "\"${lib}\": \"library\"")
    list(APPEND checked ${lib})
  endforeach()
  list(APPEND kinds "\"tarvello_program_sandbox\": \"library\"" "\"quickjs_ng\": \"third_party\""
       "\"tarvello_pymodule\": \"extension\"" "\"_tarvello\": \"extension\"" "\"_tarvello_testing\": \"extension\""
       "\"tarvello_pch_libs\": \"pch\"" "\"tarvello_pch_python\": \"pch\"" "\"tarvello_pch_tests\": \"pch\"")
  list(APPEND checked tarvello_program_sandbox tarvello_pymodule _tarvello)
  tarvello_layer_dirs(_tarvello extension_allowed)
  tarvello_layer_group(_tarvello "module;bindings" "${extension_allowed}" "")
  if(TARVELLO_BUILD_TESTS)
    # Each library's tests, against what their binary links (the SQL layer's
    # tests link its backends too).
    foreach(lib IN LISTS libs)
      if(NOT TARGET test_${lib})
        continue()
      endif()
      set(allowed "")
      foreach(linked IN ITEMS ${lib} ${TARVELLO_TEST_BACKENDS_${lib}})
        tarvello_layer_libs(${linked} below)
        foreach(b IN LISTS below)
          get_property(dir GLOBAL PROPERTY TARVELLO_DIR_${b})
          list(APPEND allowed ${dir} tests/cpp/${b})
        endforeach()
      endforeach()
      list(REMOVE_DUPLICATES allowed)
      get_property(dir GLOBAL PROPERTY TARVELLO_DIR_${lib})
      tarvello_layer_group(test_${lib} "tests/cpp/${lib}" "${allowed}" "${dir}")
      list(APPEND kinds "\"test_${lib}\": \"tests\"")
      if(TARVELLO_CPP_TESTS)
        list(APPEND checked test_${lib})
      endif()
    endforeach()
    tarvello_layer_dirs(_tarvello_testing testing_allowed)
    tarvello_layer_group(_tarvello_testing "tests/testing_module" "module;bindings;${testing_allowed}" "")
    tarvello_layer_dirs(bench_chain_native bench_allowed)
    tarvello_layer_group(bench_chain_native "bench/cpp" "${bench_allowed}" "")
    list(APPEND kinds "\"bench_chain_native\": \"bench\"")
    list(APPEND checked _tarvello_testing)
  endif()
  list(JOIN groups ",\n    " groups_text)
  list(JOIN kinds ",\n    " kinds_text)
  set(map "${CMAKE_BINARY_DIR}/rules/layer_map.json")
  file(WRITE "${map}.new" "{\n  \"extension\": [\"module\", \"bindings\", \"python\"],\n  \"groups\": [\n    "
                          "${groups_text}\n  ],\n  \"targets\": {\n    ${kinds_text}\n  }\n}\n")
  file(COPY_FILE "${map}.new" "${map}" ONLY_IF_DIFFERENT)

  # The build's units not compiled by default (the C++ tests when they are
  # off, the benchmark harness) and the files no unit opens are judged too,
  # by the build that runs the source checks.
  set(complete "")
  if(TARVELLO_SOURCE_CHECKS)
    set(complete --complete)
  endif()
  add_custom_target(house_rules ALL
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/cmake/rules/check.py" --root "${CMAKE_SOURCE_DIR}"
            --build "${CMAKE_BINARY_DIR}" --map "${map}" --gil-list "${CMAKE_SOURCE_DIR}/cmake/gil_releases.txt"
            --fork-list "${CMAKE_SOURCE_DIR}/cmake/fork_owners.txt" ${complete}
    COMMENT "Checking the house rules on what the build compiled"
    VERBATIM)
  # After every unit the build compiles by default; a ThreadSanitizer build
  # builds only its test programs, and runs the check after them itself.
  if(NOT TARVELLO_TSAN)
    add_dependencies(house_rules ${checked})
  endif()

  # Each unit of the extension records its GIL helpers' uses; in the build
  # that checks the sources every unit records its release-only lines.
  set(release_only "")
  if(TARVELLO_SOURCE_CHECKS)
    set(release_only --release-only)
  endif()
  foreach(target IN LISTS checked ITEMS _tarvello_testing bench_chain_native)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(gil "")
    if(target MATCHES "^(tarvello_pymodule|_tarvello|_tarvello_testing)$")
      set(gil --gil)
    endif()
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
                 ${TARVELLO_RECORD} ${gil} ${release_only} -- ${TARVELLO_RECORD_LAUNCHER})
  endforeach()
  if(TARVELLO_BUILD_TESTS)
    foreach(lib IN LISTS libs)
      if(TARGET test_${lib})
        set_property(TARGET test_${lib} PROPERTY CXX_COMPILER_LAUNCHER
                     ${TARVELLO_RECORD} ${release_only} -- ${TARVELLO_RECORD_LAUNCHER})
      endif()
    endforeach()
  endif()
endfunction()

# The checks' own tests: the size rule over the tree, and the table of
# fixtures (tests/rules/) that plants each kind of fault in a small tree and
# shows its check refusing it.
function(tarvello_house_rules_tests)
  add_test(NAME size.files_stay_short
           COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/cmake/rules/sizes.py" "${CMAKE_SOURCE_DIR}")
  add_test(NAME rules.fixtures
           COMMAND "${Python_EXECUTABLE}" -m pytest -q -n 2 -p no:cacheprovider "${CMAKE_SOURCE_DIR}/tests/rules"
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
  list(JOIN TARVELLO_SANITIZE_FLAGS " " sanitize)
  set_tests_properties(rules.fixtures PROPERTIES ENVIRONMENT
                       "TARVELLO_RULES_CXX=${CMAKE_CXX_COMPILER};TARVELLO_RULES_SANITIZE=${sanitize}")
endfunction()
