# Links gRPC, abseil, protobuf, upb, re2, c-ares and yaml-cpp into the
# programs statically, from the archives Debian ships beside the shared
# libraries: loading some eighty shared libraries is most of the daemon's
# start-up and a good part of its idle memory. OpenSSL, nghttp2,
# zlib and the C and C++ runtimes stay shared.
#
# The imported targets of those libraries are pointed at the archives, so
# every target that links them gets the static form without change.

# Where the shared gRPC library was found: the archives lie beside it.
list(GET GRPCPP_LINK_LIBRARIES 0 _qnh_grpcpp_library)
get_filename_component(_qnh_static_libdir "${_qnh_grpcpp_library}" DIRECTORY)
set(_qnh_static_names "^(grpc\\+\\+|grpc|gpr|address_sorting|re2|upb|cares|absl_.+)$")

# The libraries of a pkg-config --static list, each one of the static set
# as its archive, the others by name. A missing archive fails the configure
# rather than quietly linking that library shared.
function(_qnh_archives out)
  set(result)
  foreach(name IN LISTS ARGN)
    if(NOT name MATCHES "${_qnh_static_names}")
      list(APPEND result "${name}")
    elseif(EXISTS "${_qnh_static_libdir}/lib${name}.a")
      list(APPEND result "${_qnh_static_libdir}/lib${name}.a")
    else()
      message(FATAL_ERROR "no archive lib${name}.a in ${_qnh_static_libdir}: "
                          "install its -dev package or configure with -DQNH_STATIC_LIBRARIES=OFF")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# pkg-config orders a --static list so that each library comes before what
# it uses; the linker rescans the group anyway, as the abseil archives use
# one another in cycles.
function(_qnh_link_statically target)
  _qnh_archives(archives ${ARGN})
  list(JOIN archives "," joined)
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "$<LINK_GROUP:RESCAN,${joined}>")
endfunction()

_qnh_link_statically(PkgConfig::GRPCPP ${GRPCPP_STATIC_LIBRARIES})
_qnh_link_statically(PkgConfig::CARES ${CARES_STATIC_LIBRARIES})
_qnh_link_statically(PkgConfig::ABSL_SYNCHRONIZATION ${ABSL_SYNCHRONIZATION_STATIC_LIBRARIES})

# yaml-cpp's archive lies beside its shared library, which for a cross build
# is unpacked into the build tree (scripts/package.sh).
get_target_property(_qnh_yaml_cpp_library yaml-cpp LOCATION)
get_filename_component(_qnh_yaml_cpp_libdir "${_qnh_yaml_cpp_library}" DIRECTORY)
foreach(config "" _RELEASE _DEBUG _NONE)
  set_property(TARGET protobuf::libprotobuf PROPERTY IMPORTED_LOCATION${config} "${_qnh_static_libdir}/libprotobuf.a")
  set_property(TARGET yaml-cpp PROPERTY IMPORTED_LOCATION${config} "${_qnh_yaml_cpp_libdir}/libyaml-cpp.a")
endforeach()
set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads z)
