# Precompiled headers. Parsing the same third-party headers (nlohmann-json,
# Asio, pybind11, GoogleTest) again in every file is about a third of each
# file's compile time; each family below parses them once. A family's header
# is built by a small object library of its own (no dependencies, so it builds
# first), and every target of the family reuses it: the compiler accepts a
# precompiled header only where the code model (-fPIC or -fPIE), the language
# flags and the macros it sees match, hence one family per kind of target.
#
# A precompiled header holds third-party and standard headers only. The
# header CMake writes names a project header by its absolute path, so ccache
# would match the precompiled form built in another checkout (its header files
# still there and unchanged) and hand back that checkout's code; a project
# header reached through the precompiled form under another path is also
# included a second time. Third-party headers are named by `<...>` and found
# through the include path, which ccache keys relative to the checkout.
# tarvello_pch_family refuses any other kind of header. A file still includes
# what it uses.
#
# ccache caches files compiled with a precompiled header only with
# CCACHE_SLOPPINESS=pch_defines,time_macros (the Makefile exports it).
option(TARVELLO_PCH "Precompile the headers most files include" ON)

set(TARVELLO_PCH_COMMON
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <exception> <functional> <map> <memory>
    <mutex> <optional> <set> <stdexcept> <string> <string_view> <thread> <unordered_map> <utility>
    <variant> <vector>
    <nlohmann/json.hpp>
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/executor_work_guard.hpp>
    <asio/io_context.hpp> <asio/post.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>)

# tarvello_pch_family(<owner> <headers> ...): the object library that builds a
# family's precompiled header; usage requirements come from imported targets
# only, so it waits for nothing.
function(tarvello_pch_family owner)
  cmake_parse_arguments(PCH "" "" "HEADERS;LINK;OPTIONS" ${ARGN})
  foreach(header ${PCH_HEADERS})
    if(NOT header MATCHES "^<.+>$")
      message(FATAL_ERROR "${owner}: a precompiled header holds <third-party> and <standard> headers only, not ${header}")
    endif()
  endforeach()
  set(anchor "${CMAKE_BINARY_DIR}/pch/${owner}.cpp")
  if(NOT EXISTS "${anchor}")
    file(WRITE "${anchor}" "// Anchor of the ${owner} precompiled header.\n")
  endif()
  add_library(${owner} OBJECT "${anchor}")
  target_include_directories(${owner} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${owner} PRIVATE nlohmann_json::nlohmann_json Threads::Threads ${PCH_LINK})
  target_compile_options(${owner} PRIVATE ${PCH_OPTIONS} ${TARVELLO_PCH_QUIET})
  target_precompile_headers(${owner} PRIVATE ${PCH_HEADERS})
endfunction()

# GCC before 13 does not keep a header's `#pragma GCC diagnostic` in its
# precompiled form. libstdc++ 12 silences three middle-end warnings around
# std::char_traits that way (they misfire on inlined std::string code), so with
# a precompiled header they would fire on correct code; files built with one
# go without those three (a build with TARVELLO_PCH=OFF keeps them).
set(TARVELLO_PCH_QUIET "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(TARVELLO_PCH_QUIET -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()

function(tarvello_reuse_pch target owner)
  target_precompile_headers(${target} REUSE_FROM ${owner})
  target_compile_options(${target} PRIVATE ${TARVELLO_PCH_QUIET})
endfunction()

# Call once every target exists.
function(tarvello_use_pch)
  if(NOT TARVELLO_PCH)
    return()
  endif()
  # Engine and SDK libraries (-fPIC).
  tarvello_pch_family(tarvello_pch_libs HEADERS ${TARVELLO_PCH_COMMON})
  foreach(lib ${TARVELLO_ENGINE_LIBS})
    get_target_property(kind ${lib} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      tarvello_reuse_pch(${lib} tarvello_pch_libs)
    endif()
  endforeach()

  # The module, its helpers and the test-only module (-fPIC, pybind11).
  tarvello_pch_family(tarvello_pch_python LINK pybind11::module
                      HEADERS ${TARVELLO_PCH_COMMON} <pybind11/chrono.h> <pybind11/functional.h>
                              <pybind11/pybind11.h> <pybind11/stl.h>)
  foreach(target tarvello_pymodule _tarvello _tarvello_testing)
    if(TARGET ${target})
      tarvello_reuse_pch(${target} tarvello_pch_python)
    endif()
  endforeach()

  # The C++ test programs (-fPIE, GoogleTest).
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  list(FILTER targets INCLUDE REGEX "^test_")
  if(targets)
    tarvello_pch_family(tarvello_pch_tests LINK GTest::gtest OPTIONS -fPIE
                        HEADERS ${TARVELLO_PCH_COMMON} <gtest/gtest.h>)
    set_target_properties(tarvello_pch_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    if(NOT TARVELLO_CPP_TESTS)
      set_target_properties(tarvello_pch_tests PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    foreach(target ${targets})
      tarvello_reuse_pch(${target} tarvello_pch_tests)
    endforeach()
  endif()
endfunction()
