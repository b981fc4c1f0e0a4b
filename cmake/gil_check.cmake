# The build check that no binding gives up the GIL any other way than
# module/gil.h, and that the bindings that wait outside the process are the
# ones cmake/gil_releases.txt lists (see cmake/check_gil.cmake).
function(tarvello_check_gil)
  if(NOT TARVELLO_BUILD_TESTS)
    return()
  endif()
  set(check "${CMAKE_SOURCE_DIR}/cmake/check_gil.cmake")
  add_test(NAME gil.passes_the_tree
           COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DLIST=${CMAKE_SOURCE_DIR}/cmake/gil_releases.txt
                   -P "${check}")
  set_tests_properties(gil.passes_the_tree PROPERTIES PASS_REGULAR_EXPRESSION "MCPClient.call_tool")
  # The check itself, on a small tree holding one release of each refused kind.
  set(fixture "${CMAKE_BINARY_DIR}/gil/fixture")
  file(REMOVE_RECURSE "${fixture}")
  file(WRITE "${fixture}/module/gil.h" "inline void f() { PyThreadState* s = PyEval_SaveThread(); }\n")
  file(WRITE "${fixture}/bindings/a/listed.cpp"
       "// PyEval_SaveThread in a comment is no release\nvoid a() { call_interruptibly([] { return 1; }, nullptr); }\n"
       "void b() { without_gil([] {}); }\n")
  file(WRITE "${fixture}/list.txt" "waits bindings/a/listed.cpp | A.wait\nplain bindings/a/listed.cpp 1 | b\n")
  foreach(spelling IN ITEMS
          "scoped|{ pybind11::gil_scoped_release nogil@ }|gil_scoped_release"
          "guard|{ m.def(\"f\", &f, py::call_guard<py::gil_scoped_release>())@ }|gil_scoped_release"
          "save|{ auto* s = PyEval_SaveThread()@ PyEval_RestoreThread(s)@ }|PyEval_SaveThread"
          "macro|{ Py_BEGIN_ALLOW_THREADS Py_END_ALLOW_THREADS }|Py_BEGIN_ALLOW_THREADS"
          "guard_class|{ GilRelease nogil@ }|GilRelease"
          "plain|{ without_gil([] {})@ }|releases the GIL plainly 1 time"
          "unlisted_wait|{ call_interruptibly([] { return 1@ }, nullptr)@ }|is not listed in")
    string(REPLACE "|" ";" parts "${spelling}")
    list(GET parts 0 kind)
    list(GET parts 1 body)
    list(GET parts 2 expected)
    set(tree "${fixture}/${kind}")
    file(COPY "${fixture}/module" "${fixture}/bindings" DESTINATION "${tree}")
    string(REPLACE "@" "\;" body "${body}")
    file(WRITE "${tree}/bindings/b/${kind}.cpp" "void g() ${body}\n")
    add_test(NAME gil.refuses_${kind}
             COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -DLIST=${fixture}/list.txt -P "${check}")
    set_tests_properties(gil.refuses_${kind} PROPERTIES
      PASS_REGULAR_EXPRESSION "bindings/b/${kind}.cpp: .*${expected}" FAIL_REGULAR_EXPRESSION "listed.cpp")
  endforeach()
endfunction()
