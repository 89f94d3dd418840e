# Third-party packages; every one is installed by scripts/deps.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(boost_url 1.81.0 EXACT REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
# gRPC transport without TLS; protoc compiles the protocol files at build time.
# pkg_check_modules asks pkg-config a dozen questions, and for gRPC each one
# walks abseil's whole dependency graph: 50 s of every configure on two cores.
# One question gives the same target.
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --cflags --libs grpc++_unsecure
                OUTPUT_VARIABLE brovand_grpc_flags RESULT_VARIABLE brovand_grpc_status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT brovand_grpc_status EQUAL 0)
  message(FATAL_ERROR "pkg-config finds no grpc++_unsecure (scripts/deps installs it)")
endif()
separate_arguments(brovand_grpc_flags UNIX_COMMAND "${brovand_grpc_flags}")
set(brovand_grpc_includes)
set(brovand_grpc_compile)
set(brovand_grpc_dirs)
set(brovand_grpc_names)
set(brovand_grpc_link_options)
foreach(flag IN LISTS brovand_grpc_flags)
  if(flag MATCHES "^-I(.+)")
    list(APPEND brovand_grpc_includes "${CMAKE_MATCH_1}")
  elseif(flag MATCHES "^-L(.+)")
    list(APPEND brovand_grpc_dirs "${CMAKE_MATCH_1}")
  elseif(flag MATCHES "^-l(.+)")
    list(APPEND brovand_grpc_names "${CMAKE_MATCH_1}")
  elseif(flag MATCHES "^-Wl,")
    list(APPEND brovand_grpc_link_options "${flag}")
  else()
    list(APPEND brovand_grpc_compile "${flag}")
  endif()
endforeach()
set(brovand_grpc_libraries)
foreach(name IN LISTS brovand_grpc_names)
  string(MAKE_C_IDENTIFIER "BROVAND_GRPC_LIB_${name}" var)
  find_library(${var} NAMES ${name} HINTS ${brovand_grpc_dirs})
  if(${var})
    list(APPEND brovand_grpc_libraries "${${var}}")
  else()
    # Left to the linker, as pkg_check_modules does (libatomic is found
    # through the compiler's own directories).
    list(APPEND brovand_grpc_libraries "-l${name}")
  endif()
endforeach()
add_library(PkgConfig::GRPCPP INTERFACE IMPORTED)
set_target_properties(PkgConfig::GRPCPP PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${brovand_grpc_includes}"
  INTERFACE_COMPILE_OPTIONS "${brovand_grpc_compile}"
  INTERFACE_LINK_OPTIONS "${brovand_grpc_link_options}"
  INTERFACE_LINK_LIBRARIES "${brovand_grpc_libraries}")
find_program(BROVAND_PROTOC protoc REQUIRED)
if(BROVAND_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()
if(BROVAND_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()
