# Install rules and the Debian package.
#
# ferrow keeps its files beside its executable (conf/, runtime/, log/ in the
# executable's folder), so both layouts build that folder:
#
#   component "tree" (make install PREFIX=...): a self-contained folder
#     <prefix>/ferrow, conf/daemon.json (an example, never replacing one that
#     exists), runtime/ and log/.
#   component "deb" (make package): the same folder as /usr/lib/ferrow, whose
#     conf, runtime and log are links to /etc/ferrow, /var/lib/ferrow and
#     /var/log/ferrow, plus /usr/bin/ferrow, the systemd unit, the manual
#     page and the documentation.
#
# A plain `cmake --install` installs the folder only.
# Installing never builds: the Makefile builds the executable first, and the
# package test must not start a build of everything.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(FERROW_PACKAGE_MAINTAINER "ferrow developers <ferrow-dev@example.com>"
    CACHE STRING "Maintainer field of the Debian package")
set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

# ---- self-contained folder ----

install(TARGETS ferrow RUNTIME DESTINATION . COMPONENT tree)
# Folders that hold offsets, logs and configuration copies with passwords:
# owner and group only. An existing configuration is kept as it is.
install(CODE "set(FERROW_EXAMPLE_CONF \"${_pkg}/daemon.json\")" COMPONENT tree)
install(CODE [[
  set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  foreach(_dir conf runtime log)
    file(MAKE_DIRECTORY "${_root}/${_dir}")
    file(CHMOD "${_root}/${_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  endforeach()
  if(EXISTS "${_root}/conf/daemon.json")
    message(STATUS "Keeping: ${_root}/conf/daemon.json")
  else()
    message(STATUS "Installing: ${_root}/conf/daemon.json")
    file(COPY_FILE "${FERROW_EXAMPLE_CONF}" "${_root}/conf/daemon.json")
    file(CHMOD "${_root}/conf/daemon.json" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
]] COMPONENT tree)

# ---- Debian package (installed below "/") ----

install(TARGETS ferrow RUNTIME DESTINATION usr/lib/ferrow COMPONENT deb EXCLUDE_FROM_ALL)
install(CODE [[
  set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${_root}/usr/bin")
  # Links between top-level folders are absolute, links within /usr relative.
  file(CREATE_LINK /etc/ferrow "${_root}/usr/lib/ferrow/conf" SYMBOLIC)
  file(CREATE_LINK /var/lib/ferrow "${_root}/usr/lib/ferrow/runtime" SYMBOLIC)
  file(CREATE_LINK /var/log/ferrow "${_root}/usr/lib/ferrow/log" SYMBOLIC)
  file(CREATE_LINK ../lib/ferrow/ferrow "${_root}/usr/bin/ferrow" SYMBOLIC)
]] COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${_pkg}/daemon.json DESTINATION etc/ferrow PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${_pkg}/ferrow.service DESTINATION lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)

string(TIMESTAMP FERROW_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_gen ${PROJECT_BINARY_DIR}/packaging)
configure_file(${_pkg}/debian/changelog.in ${_gen}/changelog @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg}/ferrow.1)
# gzip -n: no name or time stamp in the header, as Debian policy asks.
foreach(_src ${_gen}/changelog ${_pkg}/ferrow.1)
  get_filename_component(_name ${_src} NAME)
  execute_process(COMMAND gzip -9n -c ${_src} OUTPUT_FILE ${_gen}/${_name}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${_gen}/ferrow.1.gz DESTINATION usr/share/man/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${_gen}/changelog.gz ${_pkg}/debian/copyright ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/docs/configuration.md
        DESTINATION usr/share/doc/ferrow COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${_pkg}/debian/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME ferrow COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrow)
set(CPACK_PACKAGE_VERSION ${FERROW_VERSION_NUMBERS})
set(CPACK_PACKAGE_CONTACT "${FERROW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL deb)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FERROW_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "log shipping agent for JSON-lines files and Kafka topics
ferrow tails JSON-lines log files, checks and rewrites each event, batches
events into compressed JSON arrays and sends them over HTTP to an analytics
receiver. It records per file which byte ranges were delivered, so that a
restart neither loses nor repeats data.
.
The service runs from /usr/lib/ferrow (configuration in /etc/ferrow, offsets
in /var/lib/ferrow, logs in /var/log/ferrow) under the systemd unit
ferrow.service, which is not enabled on installation.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm ${_pkg}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
