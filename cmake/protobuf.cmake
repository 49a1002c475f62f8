# ow_proto_library(NAME target PROTOS a.proto ... [GRPC] [NO_GRPC b.proto ...]): runs protoc
# (and grpc_cpp_plugin, except for the NO_GRPC files) on schema files of the current directory,
# which import each other by their paths below it, and builds the generated code as one OBJECT
# library. A field named after a C++ keyword (`requires`) gets accessors with a trailing
# underscore; the schema keeps the name. Every program that uses `target`
# links all of its objects directly (not through an archive, which would drop the files
# nobody names), so every schema file registers its descriptor at start.
function(ow_proto_library)
  cmake_parse_arguments(ARG "GRPC" "NAME" "PROTOS;NO_GRPC" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(sources)
  foreach(proto ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(outs ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pb.h)
    set(args --cpp_out=${out_dir})
    if(ARG_GRPC AND NOT proto IN_LIST ARG_NO_GRPC)
      list(APPEND outs ${out_dir}/${base}.grpc.pb.cc ${out_dir}/${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${PROTOC_PROGRAM} -I ${CMAKE_CURRENT_SOURCE_DIR} -I /usr/include ${args}
              ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      COMMAND sed -i -E "s/([ :])requires\\(/\\1requires_(/g" ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pb.h
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} ${ARG_PROTOS}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND sources ${outs})
  endforeach()
  set(objects ${ARG_NAME}_objects)
  add_library(${objects} OBJECT ${sources})
  # The service files compile as unity files: most of each one's time goes to the same grpc
  # templates. The message files cannot, their file-level tables share names.
  set_target_properties(${objects} PROPERTIES UNITY_BUILD ${OW_UNITY})
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.pb\\.cc$" AND NOT src MATCHES "\\.grpc\\.pb\\.cc$")
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_include_directories(${objects} PUBLIC ${out_dir} ${PROJECT_BINARY_DIR})
  target_link_libraries(${objects} PUBLIC dep::protobuf dep::grpcpp)
  # Generated code is not ours: no warnings flags, but the same sanitizers.
  ow_use_pch(${objects} GRPC)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${objects} PRIVATE ${OW_SANITIZE_FLAGS})
  endif()
  add_library(${ARG_NAME} INTERFACE)
  target_include_directories(${ARG_NAME} INTERFACE ${out_dir} ${PROJECT_BINARY_DIR})
  target_link_libraries(${ARG_NAME} INTERFACE $<TARGET_OBJECTS:${objects}> dep::protobuf
                        dep::grpcpp)
  add_dependencies(${ARG_NAME} ${objects})
endfunction()
