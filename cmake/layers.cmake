# One library per layer, each seeing only the layers it is allowed to use.
#
# msgshift_layer(NAME STATIC|INTERFACE [SOURCES ...] [USES LAYER ...])
# makes the library msgshift_NAME from src/NAME. Its headers are included as
# "NAME/file.h" through a folder in the build tree that holds only NAME (a
# link to src/NAME), so a library whose include path lacks that folder cannot
# include them. A layer passes its folder on to whatever links it, and the
# folders of the layers it USES with it.
function(msgshift_layer name kind)
  cmake_parse_arguments(LAYER "" "" "SOURCES;USES" ${ARGN})
  set(view ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${view}/${name} SYMBOLIC)
  set(target msgshift_${name})
  set(uses)
  foreach(used ${LAYER_USES})
    list(APPEND uses msgshift_${used})
  endforeach()
  if(kind STREQUAL "INTERFACE")
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${view})
    target_link_libraries(${target} INTERFACE ${uses})
  else()
    add_library(${target} ${kind} ${LAYER_SOURCES})
    target_include_directories(${target} PUBLIC ${view})
    target_link_libraries(${target} PUBLIC ${uses})
  endif()
endfunction()
