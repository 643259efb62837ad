# qnh_include_root(<target> <folder> [PRIVATE]): makes the headers of the
# calling source folder includable as "<folder>/name.h" by <target> and,
# unless PRIVATE, by what links it, and by nothing else. The include root,
# ${CMAKE_BINARY_DIR}/include/<target>, holds only <folder>, a link to the
# source folder; so a target reaches another library's headers only by
# linking that library. A folder with folders of its own (src/base holds
# src/base/net, library qnh_net) gets a directory of links to its own
# headers instead, so that its root does not reach the inner library's.
function(qnh_include_root target folder)
  cmake_parse_arguments(R "PRIVATE" "" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(R_PRIVATE)
    set(scope PRIVATE)
  elseif(type STREQUAL INTERFACE_LIBRARY)
    set(scope INTERFACE)
  endif()
  set(source ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  # Made afresh each time, so that a header removed from the source goes too.
  file(REMOVE_RECURSE ${root})

  file(GLOB entries LIST_DIRECTORIES true ${source}/*)
  set(nested FALSE)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${entry})
      set(nested TRUE)
    endif()
  endforeach()

  if(nested)
    # A header added later makes CMake run again and link it here.
    file(GLOB headers CONFIGURE_DEPENDS ${source}/*.h)
    file(MAKE_DIRECTORY ${root}/${folder})
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()
