# The layers of the source tree and the one rule between them: a file of a
# layer includes only its own layer and the layers it sits on, never one above.
#
#   platform <- core <- capture <- outputs <- servers <- device <- program
#
# The servers are layers of their own inside servers/, so that no two of them
# include each other: what they share sits in servers/ itself (the entry
# points every server implements) or in the one below.
#
#   servers <- servers/net, servers/onvif <- servers/web <- servers/rtsp
#
# The socket framework and the ONVIF operations know no other server; the web
# server carries the ONVIF routes; the RTSP server checks its logins and
# hides URL secrets by the web server's rules.
#
# The platform is its interface headers (platform/*.h) with platform/common,
# and one back end each in platform/host and platform/box; the back ends sit on
# the common part and never include each other; the layers above reach the
# platform through its interface headers, and only the program, which picks
# the back end, includes one. tests/, bench/, fuzz/ and
# tools/ are no layer and may include anything.
#
# Included by the top CMakeLists.txt: adds the target check_layers, which every
# layer library and encoderd depend on, so a wrong include fails the build.
# Run on its own: cmake -DROOT=<source tree> -P cmake/check_layers.cmake

cmake_policy(VERSION 3.16)
set(layer_names)

# layer_rule(<name> <directory> [<layer it sits on>...]): a layer may include
# itself and everything the layers it sits on may include.
macro(layer_rule name dir)
  list(APPEND layer_names ${name})
  set(layer_dir_${name} ${dir})
  set(layer_may_${name} ${name})
  foreach(below ${ARGN})
    if(NOT DEFINED layer_may_${below})
      message(FATAL_ERROR "layer_rule: ${name} sits on ${below}, which is no layer above it in the table")
    endif()
    list(APPEND layer_may_${name} ${layer_may_${below}})
  endforeach()
  list(REMOVE_DUPLICATES layer_may_${name})
endmacro()

#          layer          directory      sits on
layer_rule(platform       platform)
layer_rule(platform/host  platform/host  platform)
layer_rule(platform/box   platform/box   platform)
layer_rule(core           core           platform)
layer_rule(capture        capture        core)
layer_rule(outputs        outputs        capture)
layer_rule(servers        servers        outputs)
layer_rule(servers/net    servers/net    servers)
layer_rule(servers/onvif  servers/onvif  servers)
layer_rule(servers/web    servers/web    servers/net servers/onvif)
layer_rule(servers/rtsp   servers/rtsp   servers/web)
layer_rule(device         device         servers/rtsp)
layer_rule(program        program        device platform/host platform/box)

set(layer_source_globs *.h *.hpp *.c *.cc *.cpp *.inc)

# The layer whose directory holds <path> (relative to the tree), or "".
function(layer_of path out)
  set(best "")
  set(best_len 0)
  foreach(name ${layer_names})
    set(dir ${layer_dir_${name}})
    string(LENGTH "${dir}" len)
    string(FIND "${path}" "${dir}/" at)
    if(at EQUAL 0 AND len GREATER best_len)
      set(best ${name})
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(layer_files)
  foreach(name ${layer_names})
    foreach(g ${layer_source_globs})
      file(GLOB_RECURSE f CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer_dir_${name}}/${g})
      list(APPEND layer_files ${f})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES layer_files)
  set(stamp ${CMAKE_BINARY_DIR}/check_layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_FILE}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${CMAKE_CURRENT_LIST_FILE} ${layer_files}
    COMMENT "Checking that every include keeps to the layers"
    VERBATIM)
  add_custom_target(check_layers DEPENDS ${stamp})
  return()
endif()

if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "check_layers: give the source tree as -DROOT=<directory>")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(files)
foreach(name ${layer_names})
  foreach(g ${layer_source_globs})
    file(GLOB_RECURSE f RELATIVE ${ROOT} ${ROOT}/${layer_dir_${name}}/${g})
    list(APPEND files ${f})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)

set(wrong 0)
foreach(file ${files})
  layer_of("${file}" layer)
  get_filename_component(file_dir "${file}" DIRECTORY)
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line ${lines})
    string(REGEX MATCH "[\"<]([^\">]+)[\">]" spelled "${line}")
    set(inc "${CMAKE_MATCH_1}")
    # The compiler looks beside the including file first, then in the tree's top.
    if(EXISTS ${ROOT}/${file_dir}/${inc})
      get_filename_component(target ${ROOT}/${file_dir}/${inc} ABSOLUTE)
    else()
      get_filename_component(target ${ROOT}/${inc} ABSOLUTE)
    endif()
    file(RELATIVE_PATH target "${ROOT}" "${target}")
    if(target MATCHES "^\\.\\./")
      continue()
    endif()
    layer_of("${target}" target_layer)
    if(target_layer STREQUAL "")
      # Not a project file (a library's header), or one outside every layer.
      if(NOT EXISTS ${ROOT}/${target})
        continue()
      endif()
      set(target_layer "no layer")
    elseif(target_layer IN_LIST layer_may_${layer})
      continue()
    endif()
    set(may)
    foreach(name ${layer_names})
      if(name IN_LIST layer_may_${layer})
        list(APPEND may ${name})
      endif()
    endforeach()
    list(JOIN may ", " may)
    message(NOTICE "wrong include: ${file}: #include ${spelled} (${target_layer}): "
                   "${layer} may include only ${may}")
    math(EXPR wrong "${wrong} + 1")
  endforeach()
endforeach()

if(wrong GREATER 0)
  message(NOTICE "${wrong} include(s) reach up the layers; "
                 "the rules are in cmake/check_layers.cmake")
  message(FATAL_ERROR "the layer check failed")
endif()
