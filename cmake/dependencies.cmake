# Every outside library, found once. Targets are named dep::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
add_library(dep::protobuf ALIAS PkgConfig::PROTOBUF)
add_library(dep::grpcpp ALIAS PkgConfig::GRPCPP)
add_library(dep::re2 ALIAS PkgConfig::RE2)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
add_library(dep::microhttpd ALIAS PkgConfig::MICROHTTPD)
# libnl: its headers only; libnl-3 is opened on first use (internal/pkg/netutil/route.cpp).
pkg_check_modules(NLROUTE REQUIRED IMPORTED_TARGET libnl-route-3.0)
add_library(dep::nlroute ALIAS PkgConfig::NLROUTE)

# Programs linked with -static set the target property OW_STATIC: they take libcrypto's archive,
# and for fmt, of which Debian ships no archive, its implementation compiled from its headers.
find_package(fmt REQUIRED)
add_library(ow_dep_fmt_static STATIC ${PROJECT_SOURCE_DIR}/cmake/static/fmt.cpp)
add_library(ow_dep_fmt INTERFACE)
target_link_libraries(ow_dep_fmt INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:OW_STATIC>>,ow_dep_fmt_static,fmt::fmt>")
add_library(dep::fmt ALIAS ow_dep_fmt)
find_package(OpenSSL REQUIRED)
add_library(dep::ssl ALIAS OpenSSL::SSL)
find_library(OW_CRYPTO_ARCHIVE libcrypto.a REQUIRED)
add_library(ow_dep_crypto INTERFACE)
target_link_libraries(ow_dep_crypto INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:OW_STATIC>>,${OW_CRYPTO_ARCHIVE},OpenSSL::Crypto>")
add_library(dep::crypto ALIAS ow_dep_crypto)
find_package(nlohmann_json REQUIRED)
add_library(dep::json ALIAS nlohmann_json::nlohmann_json)
find_package(yaml-cpp REQUIRED)
add_library(dep::yaml ALIAS yaml-cpp)
find_package(prometheus-cpp CONFIG REQUIRED)
add_library(dep::prometheus ALIAS prometheus-cpp::core)
find_package(ZLIB REQUIRED)
add_library(dep::zlib ALIAS ZLIB::ZLIB)

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

find_program(PROTOC_PROGRAM protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# GCC's own libbacktrace (shipped with the compiler, libgcc-12-dev): stack traces with source
# locations from the program's debug information.
find_library(BACKTRACE_LIBRARY backtrace HINTS ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} REQUIRED)
add_library(ow_dep_backtrace INTERFACE)
target_link_libraries(ow_dep_backtrace INTERFACE ${BACKTRACE_LIBRARY})
add_library(dep::backtrace ALIAS ow_dep_backtrace)

# libcurl (OpenSSL flavour): the HTTP client of registries, the tracing collector and the
# sampling server. Programs open it on first use (lib/curl); only its headers are needed to build.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
add_library(dep::curl ALIAS PkgConfig::CURL)

# libssh (OpenSSL flavour): the standalone SSH administration channel.
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
add_library(dep::ssh ALIAS PkgConfig::LIBSSH)

# toml++: the node's registries configuration.
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
add_library(dep::toml ALIAS PkgConfig::TOMLPP)
