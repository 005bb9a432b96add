# Test seams: the functions named *_for_tests that let a test put back or
# replace a piece of the process's state. The program that ships holds none of
# them: they are compiled only under ENCODERD_TEST_SEAMS, which no layer
# library gets.
#
# A layer names its sources that hold a seam (encoderd_layer's SEAMS); those
# are compiled a second time, with the definition, into the object library
# <layer>_seams. A test, bench or fuzz program takes them with
# encoderd_link_test_seams: their objects come before the layer libraries on
# its link line and define everything the layer's own copy of the same source
# does, so the linker never takes that copy.
#
# Included by the top CMakeLists.txt; scripts/test.sh refuses a *_for_tests
# symbol in the board's and the release build's encoderd.

function(encoderd_layer_seams layer)
  set(srcs)
  foreach(s ${ARGN})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/${s})
  endforeach()
  add_library(${layer}_seams OBJECT EXCLUDE_FROM_ALL ${srcs})
  target_compile_definitions(${layer}_seams PRIVATE ENCODERD_TEST_SEAMS=1)
  target_link_libraries(${layer}_seams PUBLIC ${layer})
  add_dependencies(${layer}_seams check_layers)
  set_property(GLOBAL APPEND PROPERTY ENCODERD_SEAM_LAYERS ${layer})
endfunction()

# encoderd_link_test_seams(<target> [<layer>...]): the target takes the seams
# of the layers named, or of every layer when none is (its program then
# links every layer).
function(encoderd_link_test_seams target)
  set(layers ${ARGN})
  if(NOT layers)
    get_property(layers GLOBAL PROPERTY ENCODERD_SEAM_LAYERS)
  endif()
  foreach(l ${layers})
    target_link_libraries(${target} PRIVATE ${l}_seams)
  endforeach()
endfunction()
