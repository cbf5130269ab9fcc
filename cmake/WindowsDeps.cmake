# Libraries of the Windows build, under the same target names the modules
# use on Linux. Headers and static libraries come from scripts/win-deps.sh's
# prefix; digests and the network come from the system (BCrypt, WinHTTP).
set(ZARN_BUILD_BENCH OFF)

find_path(ZARN_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZARN_NLOHMANN_INCLUDE_DIR}")

find_path(ZARN_FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
foreach(_fmt fmt::fmt fmt::fmt-header-only)
  add_library(${_fmt} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${_fmt} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ZARN_FMT_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endforeach()

find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
# libzip is static here: its header must not ask for DLL imports, and its
# private libraries come along.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB advapi32)

# Windows 10 and later: the APIs the platform layer calls (and the UTF-16
# forms of every call, never the code-page ones).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
