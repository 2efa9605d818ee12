# Helpers shared by every folder's CMakeLists.txt.

# corvex_add_gtest(NAME COMMAND cmd... [SHARDS n] [LABELS ...] [TIMEOUT s] [PROPERTIES ...]):
# a gtest command registered with CTest. With SHARDS n above 1 it becomes n entries, NAME/1 ... NAME/n,
# each running every n-th of the tests the command selects (gtest's own sharding), so that a binary
# whose tests take minutes one after another spreads over `ctest -j`. The tests of one binary then run
# in several processes at once: they must not share ports, files or folders (each takes its own).
# LABELS and PROPERTIES apply to every entry; TIMEOUT bounds each entry.
function(corvex_add_gtest name)
  cmake_parse_arguments(ARG "" "SHARDS;TIMEOUT" "COMMAND;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS ${name})
  endif()
  if(ARG_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND ${ARG_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(entry ${name}/${number})
    add_test(NAME ${entry} COMMAND ${ARG_COMMAND})
    set_tests_properties(${entry} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
    set_property(TEST ${entry} APPEND PROPERTY ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${ARG_SHARDS}" "GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# corvex_folder(NAME DIR [EXCLUDE regex] [DEPS ...] [TEST_DEPS ...] [SHARDS n]):
# one static library from every .cpp under DIR that is not a test, and one gtest binary from
# every *_test.cpp under DIR, registered with CTest and labelled NAME (as SHARDS entries, see
# corvex_add_gtest). Files are picked up by glob so adding a source needs no edit here. Include
# paths are rooted at the repository: #include "core/model/order.h".
function(corvex_folder name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE;SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    if(ARG_EXCLUDE AND rel MATCHES "${ARG_EXCLUDE}")
      continue()
    endif()
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "_main\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
  else()
    add_library(${name} INTERFACE)
  endif()
  if(lib_sources)
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources)
    set(bin ${name}_tests)
    add_executable(${bin} ${test_sources})
    target_link_libraries(${bin} PRIVATE ${name} ${ARG_TEST_DEPS}
      GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
    corvex_add_gtest(${name} COMMAND ${bin} --gtest_brief=1 SHARDS "${ARG_SHARDS}")
  endif()
endfunction()

# The project's own protocol layers that a folder may link once they exist (tws/, quic/).
function(corvex_optional_layers out)
  set(layers "")
  foreach(lib tws quic)
    if(TARGET ${lib})
      list(APPEND layers ${lib})
    endif()
  endforeach()
  set(${out} ${layers} PARENT_SCOPE)
endfunction()
