# Compiler settings for the project's own targets: strict warnings, and the
# sanitizers when TARVEL_SANITIZE is on. Third-party code never goes through here.
if(TARVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(tarvel_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# tarvel_test(name SOURCES... LIBS ... [TIMEOUT s] [LABELS ...])
function(tarvel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tarvel_target(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarvel_test_support GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
