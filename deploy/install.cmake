# Install rules (make install) and the Debian package (make package, CPack DEB).
# Installed: the controller, the sample config.ini, the systemd unit, the udev
# rule for the GPIO chips, the sudoers drop-in for the reboot and the installation
# guide. The fake GPIO library and the tests have no install rule.
include(GNUInstallDirs)

set(VEXLON_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "systemd unit folder, relative to the install prefix")
set(VEXLON_UDEV_RULESDIR "lib/udev/rules.d" CACHE STRING
  "udev rules folder, relative to the install prefix")
# sudo reads only /etc/sudoers.d, whatever the prefix.
set(VEXLON_SUDOERSDIR "/etc/sudoers.d" CACHE STRING "sudoers drop-in folder")

set(_deploy ${CMAKE_SOURCE_DIR}/deploy)

install(TARGETS vexlon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/config/config.ini
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vexlon)
install(FILES ${_deploy}/99-vexlon-gpio.rules DESTINATION ${VEXLON_UDEV_RULESDIR})
install(FILES ${_deploy}/sudoers DESTINATION ${VEXLON_SUDOERSDIR} RENAME vexlon
  PERMISSIONS OWNER_READ GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/docs/install.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
  file(WRITE \"\${_unit_out}\" \"\${_unit}\")
")
install(FILES ${CMAKE_BINARY_DIR}/deploy/vexlon.service DESTINATION ${VEXLON_SYSTEMD_UNITDIR})

# ---- Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "door and gate controller for a single-board computer")
set(CPACK_PACKAGE_DESCRIPTION
  "Opens a door by phone call (caller-ID line), follows schedules and remote\n commands from its management server, holds the door open while the internet\n cannot be reached, and notifies the site's phones.")
set(CPACK_PACKAGE_CONTACT "vexlon developers <vexlon@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vexlon_<version>_<arch>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Absolute destinations (/etc/sudoers.d) go into the package, not onto this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
# The libraries it links, with the versions this build needs, come from
# dpkg-shlibdeps; without it (or when it cannot read the target's libraries)
# the same list is written out for Debian 12. adduser runs in postinst.
set(VEXLON_DEB_LIBS
  "libc6 (>= 2.34), libcurl4 (>= 7.88.1), libgcc-s1 (>= 3.0), libgpiod2 (>= 1.6), libssl3 (>= 3.0.0), libstdc++6 (>= 12), libxml2 (>= 2.9.14)"
  CACHE STRING "Depends of the package when dpkg-shlibdeps is not used")
find_program(VEXLON_DPKG_SHLIBDEPS dpkg-shlibdeps)
option(VEXLON_DEB_SHLIBDEPS "Depends of the package from dpkg-shlibdeps" ON)
if(VEXLON_DEB_SHLIBDEPS AND VEXLON_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ${VEXLON_DEB_LIBS}")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sudo")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bluez")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_deploy}/postinst ${_deploy}/prerm ${_deploy}/postrm ${_deploy}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
