# Install rules (make install) and the Debian package (make package, CPack DEB).
# Installed: the controller and its manual page, config.ini under /etc/vexlon,
# the systemd unit, the udev rule for the GPIO chips, the installation guide,
# the copyright file and the changelog. The fake GPIO
# library and the tests have no install rule.
include(GNUInstallDirs)

set(VEXLON_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "systemd unit folder, relative to the install prefix")
set(VEXLON_UDEV_RULESDIR "lib/udev/rules.d" CACHE STRING
  "udev rules folder, relative to the install prefix")
# The settings live in /etc; the controller reads config.ini from its working
# directory (the unit's StateDirectory), where the unit mounts it read-only.
set(VEXLON_CONFDIR "/etc/vexlon" CACHE STRING "folder of config.ini")

set(_deploy ${CMAKE_SOURCE_DIR}/deploy)

install(TARGETS vexlon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package) also drops the compiler's .comment section,
# as Debian's own strip step does.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vexlon\")
    endif()
  ")
endif()
# A config.ini already there is the site's: "make install" leaves it alone (the
# package build always starts from an empty staging folder, and dpkg looks
# after local edits).
install(CODE "
  set(_conf \"\$ENV{DESTDIR}${VEXLON_CONFDIR}/config.ini\")
  if(EXISTS \"\${_conf}\")
    message(STATUS \"Kept: \${_conf}\")
  else()
    file(INSTALL \"${CMAKE_SOURCE_DIR}/config/config.ini\"
      DESTINATION \"${VEXLON_CONFDIR}\"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")
install(FILES ${_deploy}/99-vexlon-gpio.rules DESTINATION ${VEXLON_UDEV_RULESDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/install.md ${_deploy}/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page and the changelog, compressed the Debian way (gzip -9n: no
# name or time stamp, so the package is reproducible).
find_program(VEXLON_GZIP gzip REQUIRED)
set(_gz ${CMAKE_BINARY_DIR}/deploy)
add_custom_command(OUTPUT ${_gz}/vexlon.1.gz ${_gz}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_gz}
  COMMAND ${VEXLON_GZIP} -9nc ${_deploy}/vexlon.1 > ${_gz}/vexlon.1.gz
  COMMAND ${VEXLON_GZIP} -9nc ${_deploy}/changelog > ${_gz}/changelog.gz
  DEPENDS ${_deploy}/vexlon.1 ${_deploy}/changelog VERBATIM)
add_custom_target(vexlon_docs ALL DEPENDS ${_gz}/vexlon.1.gz ${_gz}/changelog.gz)
install(FILES ${_gz}/vexlon.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_gz}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the program by its installed path, known only at install time
# (CPack installs under its own prefix): written then, from deploy/vexlon.service.
install(CODE "
  set(_unit_in \"${_deploy}/vexlon.service\")
  set(_unit_out \"${CMAKE_BINARY_DIR}/deploy/vexlon.service\")
  file(READ \"\${_unit_in}\" _unit)
  string(REPLACE \"ExecStart=/usr/bin/vexlon\"
    \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vexlon\" _unit \"\${_unit}\")
  string(REPLACE \"file:/usr/share/doc/vexlon/\"
    \"file:\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/\" _unit \"\${_unit}\")
  # Written under a name of its own and renamed, so that package builds
  # running at the same time never read a file another one is writing.
  string(RANDOM LENGTH 12 _tag)
  file(WRITE \"\${_unit_out}.\${_tag}\" \"\${_unit}\")
  file(RENAME \"\${_unit_out}.\${_tag}\" \"\${_unit_out}\")
")
install(FILES ${CMAKE_BINARY_DIR}/deploy/vexlon.service DESTINATION ${VEXLON_SYSTEMD_UNITDIR})

# ---- Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "door and gate controller for a single-board computer")
set(CPACK_PACKAGE_DESCRIPTION
  "Opens a door by phone call (caller-ID line), follows schedules and remote\ncommands from its management server, holds the door open while the internet\ncannot be reached, and notifies the site's phones.")
set(VEXLON_DEB_MAINTAINER "The vexlon developers <vexlon@example.org>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${VEXLON_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXLON_DEB_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vexlon_<version>_<arch>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Absolute destinations (/etc/vexlon) go into the package, not onto this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# The libraries it links, with the versions this build needs, come from
# dpkg-shlibdeps; without it (or when it cannot read the target's libraries)
# the same list is written out for Debian 12. adduser runs in postinst, the
# helpers of init-system-helpers in every maintainer script.
set(VEXLON_DEB_LIBS
  "libc6 (>= 2.34), libcurl4 (>= 7.88.1), libgcc-s1 (>= 3.0), libgpiod2 (>= 1.6), libssl3 (>= 3.0.0), libstdc++6 (>= 12), libxml2 (>= 2.9.14)"
  CACHE STRING "Depends of the package when dpkg-shlibdeps is not used")
find_program(VEXLON_DPKG_SHLIBDEPS dpkg-shlibdeps)
option(VEXLON_DEB_SHLIBDEPS "Depends of the package from dpkg-shlibdeps" ON)
if(VEXLON_DEB_SHLIBDEPS AND VEXLON_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~), ${VEXLON_DEB_LIBS}")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bluez")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_deploy}/preinst ${_deploy}/postinst ${_deploy}/prerm ${_deploy}/postrm ${_deploy}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
