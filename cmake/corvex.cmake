# Helpers shared by every folder's CMakeLists.txt.

# corvex_folder(NAME DIR [EXCLUDE regex] [DEPS ...] [TEST_DEPS ...]):
# one static library from every .cpp under DIR that is not a test, and one gtest binary from
# every *_test.cpp under DIR, registered with CTest and labelled NAME. Files are picked up by
# glob so adding a source needs no edit here. Include paths are rooted at the repository:
# #include "core/model/order.h".
function(corvex_folder name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;TEST_DEPS" ${ARGN})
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
    add_test(NAME ${name} COMMAND ${bin} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS ${name} TIMEOUT 900)
  endif()
endfunction()
