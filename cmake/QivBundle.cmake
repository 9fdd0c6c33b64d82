# The bundle is the program as it runs: qiv and libqiv.so at its top,
# the embedding and the plug-ins in lib/, assets in data/. It is relocatable:
# every library finds its neighbours through $ORIGIN, never through build paths.

# Places `target` in the bundle folder `subdir` ("" for the top).
function(qiv_bundle_target target subdir)
  if(subdir STREQUAL "")
    set(dir "${QIV_BUNDLE_DIR}")
  else()
    set(dir "${QIV_BUNDLE_DIR}/${subdir}")
  endif()
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${dir}"
    LIBRARY_OUTPUT_DIRECTORY "${dir}"
    BUILD_WITH_INSTALL_RPATH ON)
  if(subdir STREQUAL "")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endfunction()

# Copies `files` into the bundle folder data/`subdir` at build time.
function(qiv_bundle_data target subdir)
  set(outputs)
  foreach(file IN LISTS ARGN)
    get_filename_component(name "${file}" NAME)
    set(out "${QIV_BUNDLE_DIR}/data/${subdir}/${name}")
    add_custom_command(OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${file}" "${out}"
      DEPENDS "${file}" VERBATIM)
    list(APPEND outputs "${out}")
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
