# The libraries' order, enforced. A library's files may include headers of its
# own folder and of the libraries it links, directly or through others; an
# include of anything else, a library above it, fails the build. A folder
# named detail/ and a header named *_internal.h are private to their library:
# no other folder includes them, whatever it links. What is judged is what the
# compiler opens: each file is preprocessed with its target's language flags
# and definitions and the compiler's own record of the headers it included
# (-H) is read, so no spelling of a directive (%:include, comments or splices
# inside it, a macro, #include_next, #import, "..") reaches a header unseen.
# Only this tree's headers are opened (standard and third-party ones count as
# not found, see check_layers.cmake): the check costs a fraction of a compile.
# The extension module's folders (module/, bindings/) may include the public
# headers of every library the extension links; no library includes them, nor
# python/. The test-only extension (tests/testing_module/) may include what the
# extension may and the extension's own headers; the C++ benchmark harnesses
# (bench/cpp/) what they link. A library's C++ tests (tests/cpp/<lib>/) may
# include what the library may, the library's private headers, and the test
# helpers of the libraries below it. Every allowed list is derived from the
# targets' links, never written out a second time.
#
# The check is cmake/check_layers.cmake, one run per file, gathered in a
# <name>_layers target of the default build; a file is checked again when it
# changes. The sanitizer builds leave it out: it reads the same sources.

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

# The compiler flags an include check of a folder uses: the language and the
# definitions of the target that compiles it, as one "|"-joined argument. The
# check searches the source root alone.
function(tarvello_layer_flags target out)
  set(defs "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  set(${out} "-std=c++20$<$<BOOL:${defs}>:|-D$<JOIN:${defs},|-D>>" PARENT_SCOPE)
endfunction()

# One check per file, so that an edit checks that file alone and the checks
# run in parallel; compiled_by is the target whose flags the files compile with.
function(tarvello_layer_check name compiled_by own_dirs allowed inside)
  set(files "")
  foreach(dir IN LISTS own_dirs)
    foreach(ext IN ITEMS h hh hpp hxx inc ipp tpp c cc cpp cxx)
      file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.${ext}")
      list(APPEND files ${dir_files})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES files)
  string(REPLACE ";" "," own_arg "${own_dirs}")
  string(REPLACE ";" "," allowed_arg "${allowed}")
  string(REPLACE ";" "," inside_arg "${inside}")
  tarvello_layer_flags(${compiled_by} flags)
  set(stamps "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${file}")
    set(stamp "${CMAKE_BINARY_DIR}/layers/${name}/${rel}.checked")
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DFILE=${file} -DOWN=${own_arg} -DALLOWED=${allowed_arg}
              -DINSIDE=${inside_arg} -DCOMPILER=${CMAKE_CXX_COMPILER} "-DFLAGS=${flags}" -DSTAMP=${stamp}
              -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake"
      DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake"
      COMMENT "Checking the includes of ${rel}"
      VERBATIM)
    list(APPEND stamps "${stamp}")
  endforeach()
  # In the default build (what `make build` and `make test` build), beside
  # the targets rather than before them: building the extension alone (`make
  # demo`) skips the checks, and they run while other files compile.
  add_custom_target(${name}_layers ALL DEPENDS ${stamps})
endfunction()

# Call once every target exists.
function(tarvello_check_layers)
  get_property(libs GLOBAL PROPERTY TARVELLO_STAND_INS)
  foreach(lib IN LISTS libs)
    get_property(dir GLOBAL PROPERTY TARVELLO_DIR_${lib})
    tarvello_layer_dirs(${lib} allowed)
    tarvello_layer_check(${lib} ${lib} "${dir}" "${allowed}" "")
  endforeach()
  tarvello_layer_dirs(_tarvello extension_allowed)
  tarvello_layer_check(tarvello_module _tarvello "module;bindings" "${extension_allowed}" "")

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
      tarvello_layer_check(test_${lib} test_${lib} "tests/cpp/${lib}" "${allowed}" "${dir}")
    endforeach()
  endif()

  if(TARVELLO_BUILD_TESTS)
    # The test-only extension is the extension's peer; the benchmark harnesses
    # are judged like a library of what they link.
    tarvello_layer_dirs(_tarvello_testing testing_allowed)
    tarvello_layer_check(tarvello_testing_module _tarvello_testing "tests/testing_module"
                         "module;bindings;${testing_allowed}" "")
    tarvello_layer_dirs(bench_chain_native bench_allowed)
    tarvello_layer_check(bench_cpp bench_chain_native "bench/cpp" "${bench_allowed}" "")
  endif()

  if(TARVELLO_BUILD_TESTS)
    # The check itself, on a small tree holding one include of each refused kind.
    set(fixture "${CMAKE_BINARY_DIR}/layers/fixture")
    file(REMOVE_RECURSE "${fixture}")
    # GCC takes two files of the same text and time for one under #pragma
    # once: each header names itself.
    foreach(header IN ITEMS engine/core/graph/engine.h engine/core/graph/detail/runner.h engine/llm/detail/state.h
                            engine/llm/private.h sdk/codecs/decode_internal.h module/common.h
                            bindings/node/node_views.h python/tarvello_engine/x.h)
      file(WRITE "${fixture}/${header}" "#pragma once\n// ${header}\n")
    endforeach()
    file(WRITE "${fixture}/engine/core/base/upward.h" "#pragma once\n#include \"engine/core/graph/engine.h\"\n")
    file(WRITE "${fixture}/engine/llm/private.cpp" "#include \"engine/core/graph/detail/runner.h\"\n")
    file(WRITE "${fixture}/engine/llm/allowed.cpp"
         "#include \"engine/core/graph/engine.h\"\n#include \"engine/llm/private.h\"\n#include \"detail/state.h\"\n#include <vector>\n")
    file(WRITE "${fixture}/engine/core/tools/angled.h" "#pragma once\n#include <engine/core/graph/engine.h>\n")
    file(WRITE "${fixture}/engine/core/hooks/relative.cpp" "#include \"../graph/engine.h\"\n")
    file(WRITE "${fixture}/tests/cpp/tarvello_llm/private_test.cpp"
         "#include \"engine/llm/detail/state.h\"\n#include \"sdk/codecs/decode_internal.h\"\n")

    # tarvello_layer_fixture(<test> <file> <own> <allowed> <inside> <passes when the output matches>)
    function(tarvello_layer_fixture test file own allowed inside expected)
      add_test(NAME layers.${test}
               COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} -DFILE=${fixture}/${file} -DOWN=${own} -DALLOWED=${allowed}
                       -DINSIDE=${inside} -DCOMPILER=${CMAKE_CXX_COMPILER} "-DFLAGS=-std=c++20"
                       -DSTAMP=${fixture}/${test}.checked -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake")
      set_tests_properties(layers.${test} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}" ${ARGN})
    endfunction()
    tarvello_layer_fixture(refuses_an_upward_include engine/core/base/upward.h engine/core/base sdk/core ""
                           "engine/core/base/upward.h: includes engine/core/graph/engine.h, against")
    tarvello_layer_fixture(refuses_another_librarys_detail engine/llm/private.cpp engine/llm
                           "engine/core/graph,engine/core/base" ""
                           "engine/llm/private.cpp: includes engine/core/graph/detail/runner.h, private to engine/core/graph")
    tarvello_layer_fixture(refuses_an_angled_include engine/core/tools/angled.h engine/core/tools engine/core/base ""
                           "engine/core/tools/angled.h: includes engine/core/graph/engine.h, against")
    tarvello_layer_fixture(refuses_a_relative_include engine/core/hooks/relative.cpp engine/core/hooks
                           engine/core/base "" "engine/core/hooks/relative.cpp: includes engine/core/graph/engine.h, against")
    # A library's tests reach its own private headers, not those below it.
    tarvello_layer_fixture(refuses_another_librarys_internal_header tests/cpp/tarvello_llm/private_test.cpp
                           tests/cpp/tarvello_llm "engine/llm,sdk/codecs" engine/llm
                           "private_test.cpp: includes sdk/codecs/decode_internal.h, private to sdk/codecs"
                           FAIL_REGULAR_EXPRESSION "engine/llm/detail")
    # A header of its own folder, named relative to the file, and the allowed
    # libraries' public headers pass, a standard header is not ours to judge.
    add_test(NAME layers.passes_what_the_order_allows
             COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} -DFILE=${fixture}/engine/llm/allowed.cpp -DOWN=engine/llm
                     -DALLOWED=engine/core/graph -DCOMPILER=${CMAKE_CXX_COMPILER} "-DFLAGS=-std=c++20"
                     -DSTAMP=${fixture}/allowed.checked -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake")
    # Every spelling of a directive the compiler accepts, each in a file of
    # its own in one library whose only allowed neighbour is sdk/core.
    foreach(spelling IN ITEMS
            "dotted|#include \"./engine/core/graph/engine.h\""
            "commented|#include /*x*/ \"engine/core/graph/engine.h\""
            "comment_before|# /**/ include \"engine/core/graph/engine.h\""
            "digraph|%:include \"engine/core/graph/engine.h\""
            "spliced|#inc\\\nlude \"engine/core/graph/engine.h\""
            "macro|#define H \"engine/core/graph/engine.h\"\n#include H"
            "include_next|#include_next <engine/core/graph/engine.h>"
            "import|#import \"engine/core/graph/engine.h\"")
      string(FIND "${spelling}" "|" bar)
      string(SUBSTRING "${spelling}" 0 ${bar} kind)
      math(EXPR bar "${bar} + 1")
      string(SUBSTRING "${spelling}" ${bar} -1 directive)
      file(WRITE "${fixture}/engine/core/canonical/${kind}.h" "#pragma once\n${directive}\n")
      tarvello_layer_fixture(refuses_the_${kind}_spelling engine/core/canonical/${kind}.h engine/core/canonical sdk/core ""
                             "engine/core/canonical/${kind}.h: includes engine/core/graph/engine.h, against")
    endforeach()
    foreach(kind IN ITEMS module/common.h bindings/node/node_views.h python/tarvello_engine/x.h)
      string(MAKE_C_IDENTIFIER "${kind}" id)
      file(WRITE "${fixture}/engine/core/canonical/${id}.h" "#pragma once\n#include <${kind}>\n")
      tarvello_layer_fixture(refuses_${id} engine/core/canonical/${id}.h engine/core/canonical sdk/core ""
                             "engine/core/canonical/${id}.h: includes ${kind}, part of the Python extension")
    endforeach()
    foreach(ext IN ITEMS inc hpp)
      file(WRITE "${fixture}/engine/core/canonical/table.${ext}" "#include \"engine/core/graph/engine.h\"\n")
      tarvello_layer_fixture(refuses_an_${ext}_file engine/core/canonical/table.${ext} engine/core/canonical sdk/core ""
                             "engine/core/canonical/table.${ext}: includes engine/core/graph/engine.h, against")
    endforeach()
    file(WRITE "${fixture}/engine/core/canonical/missing.h" "#pragma once\n#include \"engine/core/graph/gone.h\"\n")
    tarvello_layer_fixture(fails_on_a_header_the_compiler_cannot_find engine/core/canonical/missing.h
                           engine/core/canonical sdk/core "" "missing.h: the compiler could not read its includes")
    file(WRITE "${fixture}/engine/core/canonical/missing_angled.h" "#pragma once\n#include <engine/core/gone.h>\n")
    tarvello_layer_fixture(fails_on_an_angled_header_the_compiler_cannot_find engine/core/canonical/missing_angled.h
                           engine/core/canonical sdk/core "" "missing_angled.h: the compiler could not read its[ \n]+includes")
  endif()
endfunction()
