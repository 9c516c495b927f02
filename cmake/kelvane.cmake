# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers shared by every folder's CMakeLists.txt.
#
# kv_library(<name> [SHARED] [DEPS ...]): a static (or shared) library of the folder's *.cpp
# files except the tests (*_test.cpp); an interface library while the folder has no sources yet.
# kv_tests(<name> [DEPS ...]): one GoogleTest binary of the folder's *_test.cpp files,
# registered with CTest as <name>; run from the build's bin/ folder so crypto.so is beside it.
# Every test binary links the test-support library kv_testing (testing/). Without
# KV_BUILD_TESTS there are none.

function(kv_library name)
  cmake_parse_arguments(ARG "SHARED" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(kind STATIC)
  if(ARG_SHARED)
    set(kind SHARED)
  endif()
  if(sources)
    add_library(${name} ${kind} ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(kv_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources OR NOT KV_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${sources})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_BIN_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kv_testing GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KV_BIN_DIR="${KV_BIN_DIR}")
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${KV_BIN_DIR})
  # Tests never look at the machine's own token modules; the token tests name theirs.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "KELVANE_PKCS11_CONFIG_DIRS=")
endfunction()

# Installed layout: every module (programs, crypto.so, libkvplatform.so, the plug-ins) sits in
# one private folder, so each finds crypto.so beside itself and the platform library through a
# run path of $ORIGIN; programs a user starts are linked from the bin folder.
include(GNUInstallDirs)
set(KV_INSTALL_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/kelvane)

# kv_install_module(<target> [COMMAND]): installs the target into KV_INSTALL_MODULE_DIR with
# the run path $ORIGIN; COMMAND also links it from CMAKE_INSTALL_BINDIR (for programs).
function(kv_install_module target)
  cmake_parse_arguments(ARG "COMMAND" "" "" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} RUNTIME DESTINATION ${KV_INSTALL_MODULE_DIR}
                            LIBRARY DESTINATION ${KV_INSTALL_MODULE_DIR} NAMELINK_SKIP)
  if(ARG_COMMAND)
    file(RELATIVE_PATH up /${CMAKE_INSTALL_BINDIR} /${KV_INSTALL_MODULE_DIR})
    install(CODE "
      set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")
      message(STATUS \"Installing: \${link}\")
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      file(CREATE_LINK \"${up}/$<TARGET_FILE_NAME:${target}>\" \"\${link}\" SYMBOLIC)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")")
  endif()
endfunction()

# kv_require_in_ci(<found variable> <what>): in CI (CI=true) a tool that tests need must be
# there; elsewhere its tests are left out and the configuration says so.
function(kv_require_in_ci var what)
  if(NOT ${var})
    if("$ENV{CI}" STREQUAL "true")
      message(FATAL_ERROR "CI: ${what} not found, its tests would be left out")
    endif()
    message(STATUS "${what} not found: its tests are left out")
  endif()
endfunction()
