# The build check that every file owning a thread, a child process or a
# connection says how its objects meet a fork, through the one fork registry
# (see cmake/check_fork.cmake and cmake/fork_owners.txt).
function(tarvello_check_fork)
  if(NOT TARVELLO_BUILD_TESTS)
    return()
  endif()
  set(check "${CMAKE_SOURCE_DIR}/cmake/check_fork.cmake")
  add_test(NAME fork.passes_the_tree
           COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DLIST=${CMAKE_SOURCE_DIR}/cmake/fork_owners.txt
                   -P "${check}")
  set_tests_properties(fork.passes_the_tree PROPERTIES PASS_REGULAR_EXPRESSION "each meeting a fork")
  # The check itself, on a small tree: a listed owner passes, and each way
  # of leaving one out is refused.
  set(fixture "${CMAKE_BINARY_DIR}/fork/fixture")
  file(REMOVE_RECURSE "${fixture}")
  file(WRITE "${fixture}/base/engine/a/listed.cpp"
       "// std::thread in a comment owns nothing\nstruct A { std::thread t; ovra::fork::Owner o; };\n")
  file(WRITE "${fixture}/list.txt" "refuses engine/a/listed.cpp | A\n")
  foreach(spelling IN ITEMS
          "thread|struct B { std::thread t@ }|owns a thread"
          "connection|struct B { std::unique_ptr<HttpClient> c@ }|owns a thread"
          "process|void b() { pid_t p = ::fork()@ }|owns a thread"
          "filelock|void b(int f, flock* l) { fcntl(f, F_OFD_SETLK, l)@ }|owns a thread"
          "atfork|void b() { pthread_atfork(nullptr, nullptr, nullptr)@ }|calls pthread_atfork")
    string(REPLACE "|" ";" parts "${spelling}")
    list(GET parts 0 kind)
    list(GET parts 1 body)
    list(GET parts 2 expected)
    set(tree "${fixture}/${kind}")
    file(COPY "${fixture}/base/engine" DESTINATION "${tree}")
    string(REPLACE "@" "\;" body "${body}")
    file(WRITE "${tree}/engine/b/${kind}.cpp" "${body}\n")
    add_test(NAME fork.refuses_${kind}
             COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -DLIST=${fixture}/list.txt -P "${check}")
    set_tests_properties(fork.refuses_${kind} PROPERTIES
      PASS_REGULAR_EXPRESSION "engine/b/${kind}.cpp: .*${expected}" FAIL_REGULAR_EXPRESSION "listed.cpp")
  endforeach()
  # A listed file that uses no part of the registry.
  set(tree "${fixture}/unregistered")
  file(WRITE "${tree}/engine/a/listed.cpp" "struct A { std::thread t; };\n")
  add_test(NAME fork.refuses_unregistered
           COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -DLIST=${fixture}/list.txt -P "${check}")
  set_tests_properties(fork.refuses_unregistered PROPERTIES
    PASS_REGULAR_EXPRESSION "engine/a/listed.cpp: listed as \"refuses\" in")
endfunction()
