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
# RE2 as an imported library rather than through its .pc file, whose
# library path would land among the link options, ahead of the objects
# that need it.
find_library(ZARN_RE2_LIBRARY NAMES libre2.a re2 REQUIRED)
find_path(ZARN_RE2_INCLUDE_DIR re2/re2.h REQUIRED)
add_library(PkgConfig::RE2 STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::RE2 PROPERTIES IMPORTED_LOCATION "${ZARN_RE2_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ZARN_RE2_INCLUDE_DIR}" INTERFACE_LINK_LIBRARIES Threads::Threads)
# libzip is static here: its header must not ask for DLL imports, and its
# private libraries come along.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB advapi32)

# Windows 10 and later: the APIs the platform layer calls (and the UTF-16
# forms of every call, never the code-page ones).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# CLI11 is header-only; the command line names it by its package target.
find_path(ZARN_CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ZARN_CLI11_INCLUDE_DIR}")

# The test programs built and run under Wine: the lower modules, the
# downloader against a loopback server, archives, buckets, the search index
# and shims. Tests of the layers above (engine, pipeline, maintenance,
# environment, shortcuts, git) run on Linux; building them here would only
# lengthen every CI run.
set(ZARN_WINE_TESTS
  apperr_test errkinds_test base_test crypto_test message_test humanize_test progress_test platform_test
  safepath_test layout_test config_test device_test store_test store_fault_test apps_test cache_test
  net_test manifest_test downloader_test archmember_test extractor_test bucket_test searchindex_test shim_test
  envset_test procutil_test)
