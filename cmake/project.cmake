# Shared build settings: one INTERFACE target carries the warnings and the
# sanitizer flags, and kb_library / kb_test keep each directory's file short.

add_library(kb_warnings INTERFACE)
target_compile_options(kb_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
target_include_directories(kb_warnings INTERFACE ${PROJECT_SOURCE_DIR})

if(KB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KB_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# kb_library(NAME SOURCES a.cpp b.cpp DEPS x y)
function(kb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_link_libraries(${name} PUBLIC kb_warnings ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE kb_warnings ${A_DEPS})
  endif()
endfunction()

# kb_test(NAME SOURCES x_test.cpp DEPS libs LABELS unit|pg|e2e)
# Tests labelled pg or e2e need the database fixture (KB_TEST_DSN).
function(kb_test name)
  if(NOT KB_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kb_warnings ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 600
    ENVIRONMENT "KB_BINARY=${CMAKE_BINARY_DIR}/knowledgebase;KB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
