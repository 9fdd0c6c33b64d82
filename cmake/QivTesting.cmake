# qiv_add_test(<name> LABEL <subsystem> SOURCES <files...>
#              [LIBS <targets...>] [ENV <VAR=value...>] [TIMEOUT <seconds>]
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
find_package(GTest REQUIRED)

set(QIV_TEST_SUPPORT_DIR "${PROJECT_SOURCE_DIR}/tests/support")

include(QivNodePeers)

function(qiv_add_test name)
  cmake_parse_arguments(T "XVFB;KEYRING;NO_KEYRING;PULSE;NETNS;NO_GTEST_MAIN;NODE" "LABEL;TIMEOUT"
                        "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "qiv_add_test(${name}): LABEL is required")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    QIV_BUNDLE_DIR="${QIV_BUNDLE_DIR}"
    QIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QIV_TEST_SUPPORT_DIR="${QIV_TEST_SUPPORT_DIR}"
    QIV_NODE="${QIV_NODE}"
    QIV_TEST_NODE_MODULES="${QIV_TEST_NODE_MODULES}")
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
endfunction()
