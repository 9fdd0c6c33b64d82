# npm packages run under node as independent peers by the tests and the
# benchmarks (the MCP client library among them). Included once.
# Pinned in tests/support/node and installed into the build tree; programs
# find them through QIV_TEST_NODE_MODULES. Install scripts never run.
include_guard(GLOBAL)
find_program(QIV_NODE node)
find_program(QIV_NPM npm)
if(NOT QIV_NODE OR NOT QIV_NPM)
  message(FATAL_ERROR "node and npm are needed for the test peers (Debian packages: nodejs, npm)")
endif()
set(QIV_TEST_NODE_DIR "${CMAKE_BINARY_DIR}/test-node")
set(QIV_TEST_NODE_MODULES "${QIV_TEST_NODE_DIR}/node_modules")
file(MAKE_DIRECTORY "${QIV_TEST_NODE_DIR}")
set(qiv_node_source "${PROJECT_SOURCE_DIR}/tests/support/node")
add_custom_command(OUTPUT "${QIV_TEST_NODE_MODULES}/.package-lock.json"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          "${qiv_node_source}/package.json" "${qiv_node_source}/package-lock.json" "${QIV_TEST_NODE_DIR}"
  COMMAND "${QIV_NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${QIV_TEST_NODE_DIR}"
  DEPENDS "${qiv_node_source}/package.json" "${qiv_node_source}/package-lock.json"
  COMMENT "Installing the npm test peers"
  VERBATIM)
add_custom_target(qiv_test_node_modules DEPENDS "${QIV_TEST_NODE_MODULES}/.package-lock.json")

