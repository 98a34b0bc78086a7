# tv_layer(<name> [DEPS <targets...>] [INCLUDES <dirs...>]): the static
# library tv_<name> of the folder src/<name>, linking only the layers below it.
#
# Its include directory is a folder of the build tree that holds one link,
# <name> -> src/<name>: a source sees "x/y.h" only for the layers x its target
# links, so an include of a layer above or beside it does not compile.
# tv_probe_<name>, a shared library of the whole archive linked with
# --no-undefined, does the same for calls: a layer that uses a function of a
# layer it does not link fails to build.
#
# The allowed include prefixes of each layer (itself and every layer below)
# are kept in the global property TV_LAYER_ALLOWED_<name> for the layering
# test.
# A source file with nothing in it, for libraries made only of archives.
set(TV_EMPTY_SOURCE "${PROJECT_BINARY_DIR}/empty.cc")
if(NOT EXISTS "${TV_EMPTY_SOURCE}")
  file(WRITE "${TV_EMPTY_SOURCE}" "// Empty: this library consists of whole static archives.\n")
endif()

function(tv_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS;INCLUDES" ${ARGN})
  set(dir "${PROJECT_BINARY_DIR}/layers/${name}")
  file(MAKE_DIRECTORY "${dir}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${dir}/${name}" SYMBOLIC)

  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  add_library(tv_${name} STATIC ${sources})
  target_include_directories(tv_${name} PUBLIC "${dir}" ${ARG_INCLUDES})
  target_link_libraries(tv_${name} PUBLIC ${ARG_DEPS})

  set(allowed ${name})
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^tv_(.+)$")
      get_property(below GLOBAL PROPERTY TV_LAYER_ALLOWED_${CMAKE_MATCH_1})
      list(APPEND allowed ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY TV_LAYER_ALLOWED_${name} "${allowed}")
  set_property(GLOBAL APPEND PROPERTY TV_LAYERS "${name}")

  # Sanitizer runtimes are resolved from the executable, so only plain
  # builds can insist that a library resolves every symbol itself.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    add_library(tv_probe_${name} SHARED "${TV_EMPTY_SOURCE}")
    target_link_libraries(tv_probe_${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tv_${name}>")
    target_link_options(tv_probe_${name} PRIVATE "-Wl,--no-undefined")
    set_target_properties(tv_probe_${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/layers")
  endif()
endfunction()
