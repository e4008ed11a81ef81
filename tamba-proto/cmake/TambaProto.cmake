# tamba_proto_generate(TARGET <lib> PROTO <file.proto> [NAMESPACE <c++ ns>] [SHARDS <n>])
#
# Generates C++ for one proto3 schema at build time and builds it as the
# static library <lib>. The header is included by the proto's path from the
# source root with ".wire.hpp" for ".proto". SHARDS splits the generated
# functions over n source files so a large schema compiles in parallel.
set(TAMBA_PROTOGEN ${CMAKE_CURRENT_LIST_DIR}/../generator/protogen.py CACHE INTERNAL "")

function(tamba_proto_generate)
  cmake_parse_arguments(G "" "TARGET;PROTO;NAMESPACE;SHARDS" "" ${ARGN})
  get_filename_component(proto ${G_PROTO} ABSOLUTE)
  get_filename_component(proto_dir ${proto} DIRECTORY)
  get_filename_component(proto_name ${proto} NAME)
  get_filename_component(stem ${proto} NAME_WE)
  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${proto_dir})
  if(NOT G_NAMESPACE)
    set(G_NAMESPACE tamba::proto)
  endif()

  set(gen_dir ${CMAKE_BINARY_DIR}/gen/${rel_dir})
  set(desc ${CMAKE_CURRENT_BINARY_DIR}/${G_TARGET}.desc)
  set(hpp ${gen_dir}/${stem}.wire.hpp)
  if(NOT G_SHARDS)
    set(G_SHARDS 1)
  endif()
  set(cpp ${gen_dir}/${stem}.wire.cpp)
  set(source_args --source ${cpp})
  if(G_SHARDS GREATER 1)
    math(EXPR last "${G_SHARDS} - 1")
    foreach(i RANGE 1 ${last})
      list(APPEND cpp ${gen_dir}/${stem}.wire.${i}.cpp)
      list(APPEND source_args --source ${gen_dir}/${stem}.wire.${i}.cpp)
    endforeach()
  endif()
  file(MAKE_DIRECTORY ${gen_dir})

  add_custom_command(
    OUTPUT ${desc}
    COMMAND ${TAMBA_PROTOC} --descriptor_set_out=${desc} --include_imports
            -I${proto_dir} ${proto}
    DEPENDS ${proto}
    COMMENT "Reading schema ${rel_dir}/${proto_name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${hpp} ${cpp}
    COMMAND ${TAMBA_PYTHON} ${TAMBA_PROTOGEN} --descriptor-set ${desc} --proto ${proto_name}
            --namespace ${G_NAMESPACE} --header ${hpp} ${source_args}
            --header-include ${rel_dir}/${stem}.wire.hpp
    DEPENDS ${desc} ${TAMBA_PROTOGEN}
    COMMENT "Generating wire code for ${rel_dir}/${proto_name}"
    VERBATIM)

  add_library(${G_TARGET} STATIC ${cpp} ${hpp})
  target_include_directories(${G_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${G_TARGET} PUBLIC tamba_proto_runtime)
endfunction()
