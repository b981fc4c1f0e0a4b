# The libraries' order, enforced. A library's files may include headers of its
# own folder and of the libraries it links, directly or through others; an
# include of anything else, a library above it, is refused before the library
# compiles. A folder named detail/ and a header named *_internal.h are private
# to their library: no other folder includes them, whatever it links. Includes
# are resolved as the compiler resolves them, quoted or angled, with comments
# dropped; one that climbs with "..", or names its header through a macro, is
# refused, as it would reach a header without the check seeing which.
# The extension module's folders (module/, bindings/) may include the public
# headers of every library the extension links; no library includes them, nor
# python/. The test-only extension (tests/testing_module/) may include what the
# extension may and the extension's own headers; the C++ benchmark harnesses
# (bench/cpp/) what they link. A library's C++ tests (tests/cpp/<lib>/) may
# include what the library may, the library's private headers, and the test
# helpers of the libraries below it. Every allowed list is derived from the
# targets' links, never written out a second time.
#
# The check is cmake/check_layers.cmake, run by each checked target's
# <name>_layers target on which it depends; it runs again when a file of the
# folder changes.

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

function(tarvello_layer_check name owner own_dirs allowed inside)
  set(files "")
  foreach(dir IN LISTS own_dirs)
    file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*")
    list(APPEND files ${dir_files})
  endforeach()
  set(stamp "${CMAKE_BINARY_DIR}/layers/${name}.checked")
  string(REPLACE ";" "," own_arg "${own_dirs}")
  string(REPLACE ";" "," allowed_arg "${allowed}")
  string(REPLACE ";" "," inside_arg "${inside}")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DOWN=${own_arg} -DALLOWED=${allowed_arg}
            -DINSIDE=${inside_arg} -DSTAMP=${stamp}
            -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake"
    DEPENDS ${files} "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake"
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  # In the default build even where the checked target is not (the benchmark
  # harnesses).
  add_custom_target(${name}_layers ALL DEPENDS "${stamp}")
  add_dependencies(${owner} ${name}_layers)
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
  tarvello_layer_check(tarvello_module tarvello_pymodule "module;bindings" "${extension_allowed}" "")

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
    file(WRITE "${fixture}/engine/core/base/upward.h" "#pragma once\n#include \"engine/core/graph/engine.h\"\n")
    file(WRITE "${fixture}/engine/llm/private.cpp" "#include \"engine/core/graph/detail/runner.h\"\n")
    file(WRITE "${fixture}/engine/llm/allowed.cpp" "#include \"engine/core/graph/engine.h\"\n#include \"engine/llm/private.h\"\n")
    file(WRITE "${fixture}/engine/core/tools/angled.h" "#pragma once\n#include <engine/core/graph/engine.h>\n")
    file(WRITE "${fixture}/engine/core/hooks/relative.cpp" "#include \"../graph/engine.h\"\n")
    file(WRITE "${fixture}/tests/cpp/tarvello_llm/private_test.cpp"
         "#include \"engine/llm/detail/state.h\"\n#include \"sdk/codecs/decode_internal.h\"\n")
    # One file per spelling that once slipped past a check matching prefixes,
    # all in one library whose only allowed neighbour is sdk/core.
    file(WRITE "${fixture}/engine/core/graph/engine.h" "#pragma once\n")
    file(WRITE "${fixture}/engine/core/canonical/dotted.h" "#pragma once\n#include \"./engine/core/graph/engine.h\"\n")
    file(WRITE "${fixture}/engine/core/canonical/commented.h" "#pragma once\n#include /*x*/ \"engine/core/graph/engine.h\"\n")
    file(WRITE "${fixture}/engine/core/canonical/macro.h" "#pragma once\n#define H \"engine/core/graph/engine.h\"\n#include H\n")
    file(WRITE "${fixture}/engine/core/canonical/module.h" "#pragma once\n#include \"module/common.h\"\n")
    file(WRITE "${fixture}/engine/core/canonical/bindings.h" "#pragma once\n#include <bindings/node/node_views.h>\n")
    file(WRITE "${fixture}/engine/core/canonical/python.h" "#pragma once\n#include \"python/tarvello_engine/x.h\"\n")
    file(WRITE "${fixture}/engine/core/canonical/table.inc" "#include \"engine/core/graph/engine.h\"\n")
    file(WRITE "${fixture}/engine/core/canonical/header.hpp" "#include \"engine/core/graph/engine.h\"\n")
    file(WRITE "${fixture}/engine/core/canonical/local.h" "#pragma once\n#include \"dotted.h\"\n#include <vector>\n")
    add_test(NAME layers.refuses_an_upward_include
             COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} -DOWN=engine/core/base -DALLOWED=sdk/core
                     -DSTAMP=${fixture}/base.checked -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake")
    set_tests_properties(layers.refuses_an_upward_include PROPERTIES
      PASS_REGULAR_EXPRESSION "engine/core/base/upward.h: includes engine/core/graph/engine.h")
    add_test(NAME layers.refuses_another_librarys_detail
             COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} -DOWN=engine/llm -DALLOWED=engine/core/graph,engine/core/base
                     -DSTAMP=${fixture}/llm.checked -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake")
    set_tests_properties(layers.refuses_another_librarys_detail PROPERTIES
      PASS_REGULAR_EXPRESSION "engine/llm/private.cpp: includes engine/core/graph/detail/runner.h, private to")
    add_test(NAME layers.refuses_an_angled_include
             COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} -DOWN=engine/core/tools -DALLOWED=engine/core/base
                     -DSTAMP=${fixture}/tools.checked -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake")
    set_tests_properties(layers.refuses_an_angled_include PROPERTIES
      PASS_REGULAR_EXPRESSION "engine/core/tools/angled.h: includes engine/core/graph/engine.h")
    add_test(NAME layers.refuses_a_relative_include
             COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} -DOWN=engine/core/hooks -DALLOWED=engine/core/base
                     -DSTAMP=${fixture}/hooks.checked -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake")
    set_tests_properties(layers.refuses_a_relative_include PROPERTIES
      PASS_REGULAR_EXPRESSION "engine/core/hooks/relative.cpp: includes \\.\\./graph/engine.h")
    # A library's tests reach its own private headers, not those below it.
    add_test(NAME layers.refuses_another_librarys_internal_header
             COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} -DOWN=tests/cpp/tarvello_llm -DALLOWED=engine/llm,sdk/codecs
                     -DINSIDE=engine/llm -DSTAMP=${fixture}/llm_tests.checked
                     -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake")
    set_tests_properties(layers.refuses_another_librarys_internal_header PROPERTIES
      PASS_REGULAR_EXPRESSION "tests/cpp/tarvello_llm/private_test.cpp: includes sdk/codecs/decode_internal.h, private to sdk/codecs"
      FAIL_REGULAR_EXPRESSION "engine/llm/detail")
    foreach(spelling IN ITEMS
            "dotted|engine/core/canonical/dotted.h: includes \\./engine/core/graph/engine.h \\(engine/core/graph/engine.h\\), against"
            "commented|engine/core/canonical/commented.h: includes engine/core/graph/engine.h, against"
            "macro|engine/core/canonical/macro.h: #include H: name the header literally"
            "module|engine/core/canonical/module.h: includes module/common.h, part of the Python extension"
            "bindings|engine/core/canonical/bindings.h: includes bindings/node/node_views.h, part of the Python extension"
            "python|engine/core/canonical/python.h: includes python/tarvello_engine/x.h, part of the Python extension"
            "inc|engine/core/canonical/table.inc: includes engine/core/graph/engine.h, against"
            "hpp|engine/core/canonical/header.hpp: includes engine/core/graph/engine.h, against")
      string(REPLACE "|" ";" parts "${spelling}")
      list(GET parts 0 kind)
      list(GET parts 1 expected)
      add_test(NAME layers.refuses_the_${kind}_spelling
               COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} -DOWN=engine/core/canonical -DALLOWED=sdk/core
                       -DSTAMP=${fixture}/canonical.checked -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake")
      # A header of its own folder, named relative to the file, passes.
      set_tests_properties(layers.refuses_the_${kind}_spelling PROPERTIES
        PASS_REGULAR_EXPRESSION "${expected}" FAIL_REGULAR_EXPRESSION "local\\.h")
    endforeach()
    # The whole tree passes, against the allowed list its links give.
    tarvello_layer_dirs(tarvello_llm llm_allowed)
    list(REMOVE_ITEM llm_allowed engine/llm)
    string(REPLACE ";" "," llm_allowed "${llm_allowed}")
    add_test(NAME layers.passes_the_tree
             COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DOWN=engine/llm
                     -DALLOWED=${llm_allowed}
                     -DSTAMP=${fixture}/tree.checked -P "${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake")
  endif()
endfunction()
