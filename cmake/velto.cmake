# The library each include folder belongs to: a folder under src/ is the component velto_<folder>;
# these are the third-party ones whose use is declared.
set(VELTO_INCLUDE_OWNERS
  curl=PkgConfig::CURL gnutls=PkgConfig::GNUTLS ngtcp2=PkgConfig::NGTCP2 ngtcp2_crypto=PkgConfig::NGTCP2
  nlohmann=nlohmann_json::nlohmann_json fmt=fmt::fmt CLI=CLI11::CLI11)

# Fails the configure step unless a component's declared dependencies are exactly what its files
# include: a component uses another one, or curl, GnuTLS, ngtcp2, ..., only by saying so, and says
# nothing it does not use. The folder's headers count, also those only one platform compiles.
function(velto_check_includes name deps sources)
  file(GLOB_RECURSE headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(used "")
  foreach(file IN LISTS sources headers)
    file(STRINGS ${file} lines REGEX "^#include [<\"][A-Za-z0-9_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include [<\"]([A-Za-z0-9_]+)/.*" "\\1" folder "${line}")
      set(owner "")
      if(EXISTS ${CMAKE_SOURCE_DIR}/src/${folder} AND IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder})
        if(NOT folder STREQUAL name)
          set(owner velto_${folder})
        endif()
      else()
        foreach(entry IN LISTS VELTO_INCLUDE_OWNERS)
          if(entry MATCHES "^${folder}=(.*)")
            set(owner ${CMAKE_MATCH_1})
          endif()
        endforeach()
      endif()
      if(owner AND NOT owner IN_LIST used)
        if(NOT owner IN_LIST deps)
          message(SEND_ERROR "velto_${name}: ${file} includes <${folder}/...> but ${owner} is not among its DEPS")
        endif()
        list(APPEND used ${owner})
      endif()
    endforeach()
  endforeach()
  foreach(dep IN LISTS deps)
    set(checked FALSE)
    foreach(entry IN LISTS VELTO_INCLUDE_OWNERS)
      if(entry MATCHES "=${dep}$")
        set(checked TRUE)
      endif()
    endforeach()
    if((dep MATCHES "^velto_" OR checked) AND NOT dep IN_LIST used)
      message(SEND_ERROR "velto_${name}: ${dep} is among its DEPS but none of its files includes it")
    endif()
  endforeach()
endfunction()

# velto_library(<component> SOURCES ... [DEPS ...]) declares the library velto_<component>.
function(velto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velto_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velto_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velto_${name} PUBLIC ${ARG_DEPS})
  velto_check_includes(${name} "${ARG_DEPS}" "${ARG_SOURCES}")
endfunction()

# velto_posix_tests() first thing in a test folder's CMakeLists.txt: its tests need POSIX (fork and
# signals, the Linux build's own programs, the HTTP test server only Linux has), so the Windows build
# declares nothing there. A macro, so that its return() leaves the folder.
macro(velto_posix_tests)
  if(WIN32)
    return()
  endif()
endmacro()

# velto_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK <name>]) declares a GoogleTest
# program and registers its tests with CTest; tests holding the same resource lock never run at once.
# Tests run from the build directory; VELTO_BUILD_DIR and VELTO_SOURCE_DIR tell them where the
# binaries and the scripts are.
function(velto_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELTO_BUILD_DIR="${CMAKE_BINARY_DIR}" VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
endfunction()
