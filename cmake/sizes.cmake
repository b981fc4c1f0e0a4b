# The size rule, checked: every source file stays under 700 lines (see
# check_sizes.cmake). One test over the tree, and the check itself on a small
# tree holding a file of 700 lines and one of 701.
function(tarvello_check_sizes)
  add_test(NAME size.files_stay_short COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}
                                              -P "${CMAKE_SOURCE_DIR}/cmake/check_sizes.cmake")
  set(fixture "${CMAKE_BINARY_DIR}/sizes/fixture")
  file(REMOVE_RECURSE "${fixture}")
  string(REPEAT "x\n" 700 lines_700)
  file(WRITE "${fixture}/engine/at_limit.cpp" "${lines_700}")
  file(WRITE "${fixture}/tests/over_limit.py" "${lines_700}x\n")
  add_test(NAME size.refuses_a_701_line_file
           COMMAND ${CMAKE_COMMAND} -DROOT=${fixture} -P "${CMAKE_SOURCE_DIR}/cmake/check_sizes.cmake")
  set_tests_properties(size.refuses_a_701_line_file PROPERTIES
    PASS_REGULAR_EXPRESSION "tests/over_limit.py: 701 lines" FAIL_REGULAR_EXPRESSION "at_limit")
endfunction()
