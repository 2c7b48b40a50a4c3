# The aggregator link: the wire messages generated from skyvane.proto, and the framing,
# transport, connection and authentication built on them.
set(_proto_src ${CMAKE_CURRENT_SOURCE_DIR}/skyvane.proto)
set(_proto_out ${CMAKE_BINARY_DIR}/generated/feed)
add_custom_command(
  OUTPUT ${_proto_out}/skyvane.pb.cc ${_proto_out}/skyvane.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_proto_out}
  COMMAND protobuf::protoc --cpp_out=${_proto_out} -I${CMAKE_CURRENT_SOURCE_DIR} ${_proto_src}
  DEPENDS ${_proto_src} protobuf::protoc
  COMMENT "Generating the wire messages from skyvane.proto"
  VERBATIM)

add_library(skyvane_proto STATIC ${_proto_out}/skyvane.pb.cc)
target_include_directories(skyvane_proto PUBLIC ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(skyvane_proto PUBLIC protobuf::libprotobuf)
# Generated code: its warnings are not ours to fix.
target_compile_options(skyvane_proto PRIVATE -w)

add_library(skyvane_feed_link STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/transport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/link_auth.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/link_health.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sysinfo.cpp)
target_include_directories(skyvane_feed_link PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(skyvane_feed_link PUBLIC skyvane_proto skyvane_build_settings skyvane_log skyvane_util
  skyvane_config Threads::Threads)
# TLS to the feed server ([server] tls).
target_link_libraries(skyvane_feed_link PRIVATE OpenSSL::SSL OpenSSL::Crypto)
