add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames trip a known false positive in g++ 12.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# Line tables alone still put file and line in every stack trace, at a tenth
# of full debug info's disk: the test script's three builds took 39 GB with it.
option(TAMBA_LINE_TABLES "Debug info as line tables only (-g1)" OFF)
if(TAMBA_LINE_TABLES)
  add_compile_options(-g1)
endif()

# Thin archives name their objects instead of holding copies of them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcTS <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qTS <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> <TARGET>")
endforeach()

if(TAMBA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The checks' static data is a table of pointers: packed relative
  # relocations shrink each test binary by a third.
  add_link_options(-fsanitize=address,undefined -Wl,-z,pack-relative-relocs)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The sanitizer's instrumentation makes g++ see uninitialised reads that
    # are not there; the plain build keeps the warning.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(TAMBA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAMBA_FUZZ needs clang")
  endif()
  # clang 14 cannot emit the function-type check for coroutine frames
  # ("cannot represent a difference across sections"); the gcc sanitizer
  # build checks the rest of undefined behaviour.
  # Undefined behaviour stops the run like a crash; otherwise a report is
  # one printed line and the run passes.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
