include(GoogleTest)

# Adds every folder below the current one that has a CMakeLists.txt, in
# name order: modules, tests, tools and the core's layer folders pick up
# new areas by themselves.
macro(tamba_add_subdirectories)
  file(GLOB _tamba_children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tamba_children)
  foreach(_tamba_child ${_tamba_children})
    if(IS_DIRECTORY ${_tamba_child} AND EXISTS ${_tamba_child}/CMakeLists.txt)
      add_subdirectory(${_tamba_child})
    endif()
  endforeach()
endmacro()

# tamba_add_test(NAME SOURCES ... LIBS ... [LABELS ...])
# One gtest binary; its cases are discovered when ctest runs so the build
# stays independent of the sanitizer runtime.
function(tamba_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TAMBA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAMBA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAMBA_PYTHON="${TAMBA_PYTHON}")
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# tamba_add_fuzzer(NAME SOURCES ... LIBS ... [SECONDS n])
# Built only in the fuzz configuration; registered as a bounded ctest run.
function(tamba_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT TAMBA_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=2048 -print_final_stats=1 ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  set_property(GLOBAL APPEND PROPERTY TAMBA_FUZZERS ${name})
endfunction()
