# Third-party libraries, all from Debian packages (scripts/setup.sh installs them). The Windows
# build finds the same libraries, built statically, in its own prefix (cmake/toolchain-mingw64.cmake).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
if(WIN32)
  # The Windows prefix holds the header-only libraries as bare headers, without CMake packages.
  find_path(VELTO_HEADER_ONLY_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
  foreach(target nlohmann_json::nlohmann_json CLI11::CLI11)
    add_library(${target} INTERFACE IMPORTED)
    target_include_directories(${target} INTERFACE ${VELTO_HEADER_ONLY_INCLUDE_DIR})
  endforeach()
else()
  find_package(nlohmann_json REQUIRED)
  find_package(CLI11 REQUIRED)
endif()
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
if(VELTO_TESTS)
  find_package(GTest REQUIRED)
endif()

if(WIN32)
  # Wide-character Windows API, Windows 10 and later.
  add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00)
  # mingw's GCC 12 warns wrongly about "literal" + std::string at -O2 (GCC bug 105329).
  add_compile_options(-Wno-restrict)
endif()
