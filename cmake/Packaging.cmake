# What `cmake --install` puts where, and the Debian package that
# `cpack -G DEB` makes of it (scripts/package.sh runs both on a Release tree).
#
# The daemon and the client go under the prefix (/usr in the package); the
# configuration, the logrotate snippet and the systemd unit go to their
# absolute places. Depends comes from dpkg-shlibdeps, so whichever libraries
# the binaries link dynamically are the ones the package asks for.

set(QNH_PACKAGE_MAINTAINER "quor-node-health maintainers <quor-node-health@example.org>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")

set(qnh_debian ${CMAKE_SOURCE_DIR}/deploy/debian)
set(qnh_doc_dir share/doc/${PROJECT_NAME})

install(TARGETS quor-node-health RUNTIME DESTINATION sbin)
install(TARGETS qnh-report RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/configs/quor-node-health.yaml DESTINATION /etc/quor-node-health)
# The drop-in folder the unit passes with --config-dir, shipped empty: an
# operator adds files there instead of editing the conffile, whose every
# change makes dpkg ask at the node's next upgrade.
install(DIRECTORY DESTINATION /etc/quor-node-health/conf.d)
install(FILES ${qnh_debian}/quor-node-health.logrotate
        DESTINATION /etc/logrotate.d RENAME quor-node-health)
install(FILES ${qnh_debian}/quor-node-health.service DESTINATION /lib/systemd/system)

# Debian wants the copyright file and a compressed, reproducible changelog.
configure_file(${qnh_debian}/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nfk ${CMAKE_BINARY_DIR}/debian/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog)
add_custom_target(qnh_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz ${qnh_debian}/copyright DESTINATION ${qnh_doc_dir})
# Examples of the optional sections, drop-in files to copy into conf.d: the
# shipped configuration stays as it is, since a new line in a conffile makes
# dpkg ask at every edited node.
install(FILES ${CMAKE_SOURCE_DIR}/configs/examples/mutual-tls.yaml
              ${CMAKE_SOURCE_DIR}/configs/examples/tls-beside-plaintext.yaml
              ${CMAKE_SOURCE_DIR}/configs/examples/metrics.yaml
        DESTINATION ${qnh_doc_dir}/examples)
# The operator's documentation: the README and the pages it points operators
# at, keeping their folder so that the links between them resolve;
# compressed as Debian compresses documentation. The development page stays
# in the source.
set(qnh_docs README.md docs/install.md docs/configuration.md docs/tls.md docs/metrics.md docs/operations.md)
set(qnh_docs_gz)
foreach(page ${qnh_docs})
  set(page_gz ${CMAKE_BINARY_DIR}/debian/doc/${page}.gz)
  get_filename_component(page_dir ${page_gz} DIRECTORY)
  add_custom_command(
    OUTPUT ${page_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${page_dir}
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/${page} > ${page_gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/${page})
  get_filename_component(page_subdir ${page} DIRECTORY)
  install(FILES ${page_gz} DESTINATION ${qnh_doc_dir}/${page_subdir})
  list(APPEND qnh_docs_gz ${page_gz})
endforeach()
add_custom_target(qnh_docs ALL DEPENDS ${qnh_docs_gz})
install(FILES ${qnh_debian}/lintian-overrides DESTINATION share/lintian/overrides RENAME ${PROJECT_NAME})

# Manual pages, compressed the same way.
foreach(page quor-node-health.8 qnh-report.1)
  string(REGEX MATCH "[0-9]$" section ${page})
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/debian/${page}.gz
    COMMAND gzip -9nc ${qnh_debian}/${page} > ${CMAKE_BINARY_DIR}/debian/${page}.gz
    DEPENDS ${qnh_debian}/${page})
  add_custom_target(qnh_man_${page} ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/${page}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/debian/${page}.gz DESTINATION share/man/man${section})
endforeach()

# The Debian architecture the compiler builds for: the build machine's, or
# arm64 with cmake/toolchain-aarch64-linux-gnu.cmake.
execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
                OUTPUT_VARIABLE qnh_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT qnh_deb_arch)
  message(FATAL_ERROR "no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QNH_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "node health reporter for Kubernetes nodes")
set(CPACK_PACKAGE_DESCRIPTION
    "A small daemon that a remote controller asks, over gRPC, whether the node's\n"
    "own components are healthy: the kubelet, the API server through the local\n"
    "HAProxy, containerd, quor-node-adm and, on request, the Cilium agent,\n"
    "operator and Envoy. It answers the standard gRPC health service for itself\n"
    "and writes JSON log records to the journal or a file.\n"
    "\n"
    "The package holds the daemon, its systemd unit and configuration, and the\n"
    "client qnh-report for scripted checks.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/StripPackagedBinaries.cmake)
set(CPACK_QNH_STRIP ${CMAKE_STRIP})  # the target's strip when cross-building
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${qnh_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${qnh_debian}/conffiles ${qnh_debian}/postinst ${qnh_debian}/prerm ${qnh_debian}/postrm)

include(CPack)

# Where the package lands, for the tests that inspect it.
set(QNH_DEB_FILE ${CMAKE_BINARY_DIR}/${PROJECT_NAME}_${PROJECT_VERSION}_${qnh_deb_arch}.deb
    CACHE INTERNAL "The Debian package that cpack makes in this tree")
