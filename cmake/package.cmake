# The Debian package, built by CPack's DEB generator from this build tree (scripts/package):
#
#   cpack -G DEB --config build/CPackConfig.cmake -B build   →   build/nocturo_<version>_amd64.deb
#
# It holds what `cmake --install` lays out for a folder install (the programs, icons, manuals, ...)
# installed for /usr, plus the component "package" below, and leaves out the component "bundle"
# (the folder install's mark and its three files that point into the folder). The package's
# helper runs in place from /usr/libexec/nocturo and is set up through the package's polkit
# action; its maintainer scripts remove that setup again.

set(deb_dir "${PROJECT_SOURCE_DIR}/packaging/deb")
set(deb_out "${CMAKE_BINARY_DIR}/package")
file(MAKE_DIRECTORY "${deb_out}")

if(TARGET setup_helper)
  install(TARGETS setup_helper RUNTIME DESTINATION libexec/nocturo COMPONENT package EXCLUDE_FROM_ALL)
endif()
install(FILES "${deb_dir}/local.plenor.vigilum.helper.policy" DESTINATION share/polkit-1/actions
        COMPONENT package EXCLUDE_FROM_ALL)

# The desktop entry and the activation file name the installed program. The autostart entry
# starts Nocturo at login for every user; a user's Start at login switch overrides it with an
# entry of the same name in their own ~/.config/autostart.
function(nocturo_deb_entry template output exec)
  file(READ "${PROJECT_SOURCE_DIR}/packaging/${template}" text)
  string(REPLACE "@NOCTURO_DESKTOP_EXEC@" "${exec}" text "${text}")
  string(REPLACE "@NOCTURO_DESKTOP_ICON@" "local.plenor.Nocturo" text "${text}")
  string(REPLACE "@NOCTURO_DBUS_EXEC@" "${exec}" text "${text}")
  file(CONFIGURE OUTPUT "${deb_out}/${output}" CONTENT "${text}" @ONLY)
endfunction()
nocturo_deb_entry(local.plenor.Nocturo.desktop.in applications/local.plenor.Nocturo.desktop /usr/bin/nocturo)
nocturo_deb_entry(local.plenor.Nocturo-autostart.desktop.in autostart/local.plenor.Nocturo.desktop /usr/bin/nocturo)
nocturo_deb_entry(local.plenor.Nocturo.service.in services/local.plenor.Nocturo.service /usr/bin/nocturo)
install(FILES "${deb_out}/applications/local.plenor.Nocturo.desktop" DESTINATION share/applications
        COMPONENT package EXCLUDE_FROM_ALL)
install(FILES "${deb_out}/autostart/local.plenor.Nocturo.desktop" DESTINATION /etc/xdg/autostart
        COMPONENT package EXCLUDE_FROM_ALL)
install(FILES "${deb_out}/services/local.plenor.Nocturo.service" DESTINATION share/dbus-1/services
        COMPONENT package EXCLUDE_FROM_ALL)

# Debian's documentation files: the copyright, and the changelog compressed without a time stamp
# so that the same sources give the same package.
configure_file("${deb_dir}/changelog.in" "${deb_out}/changelog.Debian" @ONLY)
add_custom_command(
  OUTPUT "${deb_out}/changelog.Debian.gz"
  COMMAND gzip -9nc "${deb_out}/changelog.Debian" > "${deb_out}/changelog.Debian.gz"
  DEPENDS "${deb_out}/changelog.Debian"
  VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS "${deb_out}/changelog.Debian.gz")
install(FILES "${deb_dir}/copyright" "${deb_out}/changelog.Debian.gz" DESTINATION share/doc/nocturo
        COMPONENT package EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nocturo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Nocturo")
set(CPACK_PACKAGE_CONTACT "Nocturo developers <developers@nocturo.example>")
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
# One package from two components: what every install has, and the package's own files.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the computer awake for as long as a piece of work needs it")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Nocturo is a tray application that keeps a laptop awake, with its lid
closed if need be, for exactly as long as a piece of work needs it: until
stopped, for some minutes, until a time, while an application runs or while
a download grows. It reliably gives normal sleep back afterwards, even if the
application crashes: a small root helper holds the system-wide setting only
under a lease that the application keeps renewing.
.
The package also holds nocturoctl, the scripting client.")
# Libraries from the programs' links (dpkg-shlibdeps), and what runs beside them: libsystemd,
# which the power tool loads when it runs; the system bus, logind and systemd for the helper's
# service; polkit and pkexec for the approval; Qt's platform plugins.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libsystemd0, systemd, default-logind | logind, default-dbus-system-bus | dbus-system-bus, polkitd, pkexec, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "polkit-1-auth-agent, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${deb_dir}/postinst;${deb_dir}/prerm;${deb_dir}/postrm;${deb_dir}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
