# qiv_add_test(<name> LABEL <subsystem> SOURCES <files...>
#              [LIBS <targets...>] [ENV <VAR=value...>] [TIMEOUT <seconds>]
#              [PROCESSORS <n>] [RESOURCE_LOCK <names...>]
#              [XVFB] [KEYRING | NO_KEYRING] [PULSE] [NETNS] [NO_GTEST_MAIN] [NODE])
#
# One GoogleTest executable is one CTest test, labelled with its subsystem
# (launcher, store, shell, outline, time, sync, peer, voice, agent, vault).
# XVFB runs it on its own X server; KEYRING inside a private D-Bus session with
# an unlocked gnome-keyring; NO_KEYRING inside a D-Bus session that has no
# secret service at all; PULSE beside a private PulseAudio daemon with a null
# sink and a fifo speech source (tests/support/with-pulse.sh). NODE installs
# the npm test peers first (QivNodePeers). NETNS runs it, with its X server
# and D-Bus session, in a network namespace of its own that has only a
# loopback interface, where it may hold fixed ports and flood them without
# meeting other tests; QIV_NETNS says whether that worked (1) or not (0).
# Each test gets a fresh HOME and XDG folders.
#
# ctest -j schedules by PROCESSORS and RESOURCE_LOCK, so that runs never
# take turns at run time: PROCESSORS is how many of ctest's -j slots the
# test takes, and tests naming the same RESOURCE_LOCK never overlap. `make
# test` gives ctest two slots a core, and a test takes two (a core) unless it
# names its PROCESSORS: one under Xvfb drives a sanitised program that
# computes as much as the test itself (sixteen at once on eight cores ran
# into their deadlines), so only a test that truly waits names one. The
# tests that keep several cores busy (work spread over the machine's cores,
# a key derivation or a large inflate under the sanitisers) also take the
# lock qiv_cpu_heavy, so no two of them run together; those that bind the
# fixed LAN discovery port take qiv_lan_discovery_port.
set(QIV_CPU_HEAVY_LOCK qiv_cpu_heavy)
set(QIV_DISCOVERY_PORT_LOCK qiv_lan_discovery_port)
# A test in a network namespace of its own has the discovery port to itself:
# where namespaces can be made here, such tests need not take turns for it.
execute_process(COMMAND unshare -n true RESULT_VARIABLE QIV_NETNS_PROBE OUTPUT_QUIET ERROR_QUIET)
if(QIV_NETNS_PROBE EQUAL 0)
  set(QIV_NETNS_WORKS ON)
else()
  set(QIV_NETNS_WORKS OFF)
endif()

find_package(GTest REQUIRED)

set(QIV_TEST_SUPPORT_DIR "${PROJECT_SOURCE_DIR}/tests/support")

include(QivNodePeers)

# What every test program is compiled with beyond its own sources.
set(QIV_TEST_DEFINITIONS
  QIV_BUNDLE_DIR="${QIV_BUNDLE_DIR}"
  QIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  QIV_TEST_SUPPORT_DIR="${QIV_TEST_SUPPORT_DIR}"
  QIV_NODE="${QIV_NODE}"
  QIV_TEST_NODE_MODULES="${QIV_TEST_NODE_MODULES}")

# The precompiled headers the test programs that link libqiv share: built
# once with their flags, GoogleTest's headers included. A program itself,
# since a program's sources are compiled as position-independent executable
# code, and clang refuses a header precompiled otherwise.
if(QIV_PRECOMPILE_HEADERS)
  add_executable(qiv_test_pch "${QIV_TEST_SUPPORT_DIR}/precompiled_headers.cpp")
  set_target_properties(qiv_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/test-support")
  target_link_libraries(qiv_test_pch PRIVATE libqiv GTest::gtest GTest::gmock)
  target_include_directories(qiv_test_pch PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(qiv_test_pch PRIVATE ${QIV_TEST_DEFINITIONS})
  qiv_precompile_headers(qiv_test_pch <gtest/gtest.h> <gmock/gmock.h>)
  # The same without the toolkit, for the programs that do not link libqiv.
  add_executable(qiv_test_base_pch "${QIV_TEST_SUPPORT_DIR}/precompiled_headers.cpp")
  set_target_properties(qiv_test_base_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/test-support")
  target_link_libraries(qiv_test_base_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_include_directories(qiv_test_base_pch PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(qiv_test_base_pch PRIVATE ${QIV_TEST_DEFINITIONS})
  qiv_precompile_these_headers(qiv_test_base_pch ${QIV_PRECOMPILED_STANDARD_HEADERS}
                               <gtest/gtest.h> <gmock/gmock.h>)
  # Most of its users get -pthread from the toolkit's flags; a header
  # precompiled without it is refused where it is set, so all have it.
  target_compile_options(qiv_test_base_pch PRIVATE -pthread)
endif()

function(qiv_add_test name)
  cmake_parse_arguments(T "XVFB;KEYRING;NO_KEYRING;PULSE;NETNS;NO_GTEST_MAIN;NODE" "LABEL;TIMEOUT;PROCESSORS"
                        "SOURCES;LIBS;ENV;RESOURCE_LOCK" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qiv_add_test(${name}): LABEL is required")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE ${QIV_TEST_DEFINITIONS})
  if(TARGET qiv_test_pch AND "libqiv" IN_LIST T_LIBS)
    qiv_reuse_precompiled_headers(${name} qiv_test_pch)
  elseif(TARGET qiv_test_base_pch)
    qiv_reuse_precompiled_headers(${name} qiv_test_base_pch)
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  if(T_NODE)
    add_dependencies(${name} qiv_test_node_modules)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")

  set(wrap "${QIV_TEST_SUPPORT_DIR}/run-test.sh")
  set(modes)
  if(T_NETNS)
    list(APPEND modes --netns)
  endif()
  if(T_XVFB)
    list(APPEND modes --xvfb)
  endif()
  if(T_KEYRING)
    list(APPEND modes --keyring)
  elseif(T_NO_KEYRING)
    list(APPEND modes --no-keyring)
  endif()
  set(inner)
  if(T_PULSE)
    list(APPEND inner "${QIV_TEST_SUPPORT_DIR}/with-pulse.sh")
  endif()
  add_test(NAME ${name}
           COMMAND ${wrap} ${modes} -- ${inner} $<TARGET_FILE:${name}> --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABEL}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QIV_LSAN_SUPPRESSIONS=${QIV_TEST_SUPPORT_DIR}/lsan.supp;${T_ENV}")
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 2)
  endif()
  set_tests_properties(${name} PROPERTIES PROCESSORS ${T_PROCESSORS})
  if(T_NETNS AND QIV_NETNS_WORKS)
    list(REMOVE_ITEM T_RESOURCE_LOCK ${QIV_DISCOVERY_PORT_LOCK})
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()
