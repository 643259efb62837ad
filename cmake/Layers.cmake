# The order of the layers of src/, lowest first: a folder may include its
# own headers and those of the layers below it, never one above. Run at
# configure time and as the test layers_test (cmake -DQNH_SOURCE_DIR=<tree>
# -P cmake/Layers.cmake), it fails on the first include that runs upward.
# The generated code ("pkg/...", "grpc/health/...") is the protocol layer's.
set(QNH_LAYERS base base/net base/process config log tls metrics protocol probes report service command)

# qnh_layer_of(<out> <path below src/ or an include text>): the layer a
# source file or an included header belongs to; empty when it is none of
# ours (a system or library header).
function(qnh_layer_of out path)
  set(found "")
  if(path MATCHES "^(pkg/|grpc/health/)")
    set(found protocol)
  else()
    foreach(layer IN LISTS QNH_LAYERS)
      # The longest folder that holds the file: base/net before base.
      if(path MATCHES "^${layer}/[^/]+$")
        set(found ${layer})
      endif()
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# qnh_check_layers(<source dir>): a fatal error naming every include of a
# file under src/ that reaches a higher layer.
function(qnh_check_layers source_dir)
  file(GLOB_RECURSE files RELATIVE ${source_dir}/src ${source_dir}/src/*.h ${source_dir}/src/*.cpp)
  set(upward "")
  foreach(file IN LISTS files)
    qnh_layer_of(own ${file})
    if(own STREQUAL "")
      list(APPEND upward "src/${file}: in no layer")
      continue()
    endif()
    list(FIND QNH_LAYERS ${own} own_rank)
    file(STRINGS ${source_dir}/src/${file} includes REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      qnh_layer_of(layer ${header})
      if(layer STREQUAL "")
        continue()
      endif()
      list(FIND QNH_LAYERS ${layer} rank)
      if(rank GREATER own_rank)
        list(APPEND upward "src/${file} (${own}) includes \"${header}\" (${layer})")
      endif()
    endforeach()
  endforeach()
  if(upward)
    list(JOIN upward "\n  " text)
    message(FATAL_ERROR "includes that run up the layers (${QNH_LAYERS}):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  qnh_check_layers(${QNH_SOURCE_DIR})
endif()
