# Precompiled headers: the toolkit, JSON and standard headers most sources
# of libqiv and its test programs include, parsed once per target instead of
# once per source. libqiv builds its own; the test programs that link it
# share the one of qiv_test_pch (REUSE_FROM), built with their flags, and
# the others (the bundle tests that drive the bundle from outside, the
# engine's) the standard, JSON and GoogleTest headers of qiv_test_base_pch.
#
# ccache caches compiles that use a precompiled header only when told that
# its timestamp and the __DATE__/__TIME__ macros do not matter (the
# launcher sets CCACHE_SLOPPINESS for these compiles, leaving the user's
# ccache configuration alone) and clang leaves the timestamp out of it.
set(QIV_PRECOMPILED_STANDARD_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional> <string>
  <string_view> <vector>
  <nlohmann/json.hpp>)
set(QIV_PRECOMPILED_HEADERS
  ${QIV_PRECOMPILED_STANDARD_HEADERS}
  <glib.h>
  <glibmm/main.h> <glibmm/ustring.h>
  <gtkmm/box.h> <gtkmm/button.h> <gtkmm/dialog.h> <gtkmm/image.h> <gtkmm/label.h> <gtkmm/window.h>
  <sigc++/sigc++.h>)

option(QIV_PRECOMPILE_HEADERS "Precompile the common headers of libqiv and the tests" ON)

# Gives `target` the common precompiled headers, and the further headers
# named after it.
function(qiv_precompile_headers target)
  qiv_precompile_these_headers(${target} ${QIV_PRECOMPILED_HEADERS} ${ARGN})
endfunction()

# Gives `target` the headers named after it, precompiled.
function(qiv_precompile_these_headers target)
  if(NOT QIV_PRECOMPILE_HEADERS)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ARGN})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endfunction()

# Makes `target` use the precompiled headers of `from` (same flags).
function(qiv_reuse_precompiled_headers target from)
  if(NOT QIV_PRECOMPILE_HEADERS)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${from})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endfunction()
