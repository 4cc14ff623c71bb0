# velto_library(<component> SOURCES ... [DEPS ...]) declares the library velto_<component>.
function(velto_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velto_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velto_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(velto_${name} PUBLIC ${ARG_DEPS})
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
