# Unity build: a target's sources compiled a batch at a time, each batch one
# translation unit. At -O0 under the sanitizers most of a source's compile is
# the headers it parses and the inline and template code it emits, which a
# batch does once for all its sources: seven of libqiv's store sources take a
# third of the CPU time together that they take one by one.
option(QIV_UNITY_BUILD "Compile libqiv's sources in batches (a unity build)" ON)
set(QIV_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per translation unit of the unity build")

# qiv_unity_build(<target> [ALONE <sources...>])
#
# Batches `target`'s C++ sources in the order they were added; call it once
# every source is added. The ALONE sources (relative to the calling
# directory) are compiled on their own: their file-local names clash with a
# neighbour's, or they need a header configured before anyone includes it. A
# source compiled alone keeps its place in the count, so that listing one
# does not regroup the others and bring new neighbours together. Sources
# with compile definitions of their own are compiled alone anyway.
function(qiv_unity_build target)
  if(NOT QIV_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(U "" "" "ALONE" ${ARGN})
  set(alone)
  foreach(source IN LISTS U_ALONE)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND alone "${source}")
  endforeach()
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(index 0)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${target_dir}")
    if(NOT path MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(definitions "${path}" TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    if(definitions)
      continue()
    endif()
    if(path IN_LIST alone)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      math(EXPR batch "${index} / ${QIV_UNITY_BATCH_SIZE}")
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "batch_${batch}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
