# `cmake --install` lays out one self-contained bundle folder (the install prefix):
#
#   <bundle>/bin/nocturo, <bundle>/bin/nocturoctl
#   <bundle>/libexec/nocturo/local.plenor.vigilum.helper, <bundle>/libexec/nocturo/pmset
#   <bundle>/share/nocturo/bundle               marks an installed bundle (the build tree has none)
#   <bundle>/share/icons/hicolor/scalable/apps/local.plenor.Nocturo.svg
#
# and, outside it, three files that point into it: the desktop entry
# applications/local.plenor.Nocturo.desktop, its icon icons/hicolor/scalable/apps/
# local.plenor.Nocturo.svg, and the session bus activation file dbus-1/services/
# local.plenor.Nocturo.service, all below one XDG data folder: NOCTURO_XDG_DATA_DIR when given,
# otherwise ~/.local/share (or $XDG_DATA_HOME) for a bundle inside the home folder and
# /usr/local/share for any other.
#
# Every rule is guarded, so the file works while some programs are not part of the build yet.
#
# This same file is included a second time by the generated install script (with
# NOCTURO_INSTALL_TIME set) to write the three outside files: only then is the bundle's final
# folder known (`cmake --install --prefix` may change it), and the files must name it.

if(NOT NOCTURO_INSTALL_TIME)
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    # /usr/local is a shared prefix, not a bundle of its own.
    set(CMAKE_INSTALL_PREFIX "/opt/nocturo" CACHE PATH "The bundle folder" FORCE)
  endif()
  set(NOCTURO_XDG_DATA_DIR "" CACHE PATH
      "Where the desktop entry, icon and activation file go (empty: chosen from the bundle folder)")

  set(bundle_targets_bin nocturo nocturoctl)
  set(bundle_targets_libexec vigilum_helper pmset)
  foreach(target ${bundle_targets_bin})
    if(TARGET ${target})
      install(TARGETS ${target} RUNTIME DESTINATION bin)
    endif()
  endforeach()
  foreach(target ${bundle_targets_libexec})
    if(TARGET ${target})
      install(TARGETS ${target} RUNTIME DESTINATION libexec/nocturo)
    endif()
  endforeach()

  set(nocturo_icon "${PROJECT_SOURCE_DIR}/app/ui/icons/pill.svg")
  if(EXISTS "${nocturo_icon}")
    install(FILES "${nocturo_icon}" DESTINATION share/icons/hicolor/scalable/apps
            RENAME local.plenor.Nocturo.svg)
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION share/doc/nocturo)
  # The mark and the three outside files belong to a folder install only; the Debian package
  # (cmake/package.cmake) leaves the component "bundle" out and lays its own.
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/bundle" DESTINATION share/nocturo COMPONENT bundle)

  if(TARGET nocturo)
    install(CODE "set(NOCTURO_INSTALL_TIME 1)
      set(NOCTURO_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
      set(NOCTURO_XDG_DATA_DIR \"${NOCTURO_XDG_DATA_DIR}\")
      include(\"${CMAKE_CURRENT_LIST_FILE}\")" COMPONENT bundle)
  endif()
  return()
endif()

# ---- install time: the three files outside the bundle ----

set(bundle "${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${bundle}")
  message(FATAL_ERROR "The bundle folder must be an absolute path: ${bundle}")
endif()
if(bundle MATCHES "[\n\r]")
  message(FATAL_ERROR "The bundle folder's path may not contain a line break.")
endif()

set(data_dir "$ENV{NOCTURO_XDG_DATA_DIR}")
if(data_dir STREQUAL "")
  set(data_dir "${NOCTURO_XDG_DATA_DIR}")
endif()
if(data_dir STREQUAL "")
  set(home "$ENV{HOME}")
  string(FIND "${bundle}/" "${home}/" at)
  if(NOT home STREQUAL "" AND NOT home STREQUAL "/" AND at EQUAL 0)
    set(data_dir "$ENV{XDG_DATA_HOME}")
    if(data_dir STREQUAL "")
      set(data_dir "${home}/.local/share")
    endif()
  else()
    set(data_dir "/usr/local/share")
  endif()
endif()

set(program "${bundle}/bin/nocturo")

# Desktop entry Exec: a path with a reserved character goes in double quotes, with `"`, `` ` ``,
# `$` and `\` escaped by a backslash; `%` is doubled (field codes); then the value's own escaping
# doubles every backslash.
function(desktop_exec_of path out)
  set(desktop_exec "${path}")
  string(REPLACE "%" "%%" desktop_exec "${desktop_exec}")
  set(reserved FALSE)
  foreach(code RANGE 32 126)
    string(ASCII ${code} c)
    if(NOT c MATCHES "[A-Za-z0-9/._+,:@=^-]")
      string(FIND "${desktop_exec}" "${c}" at)
      if(at GREATER_EQUAL 0)
        set(reserved TRUE)
      endif()
    endif()
  endforeach()
  if(desktop_exec MATCHES "\t" OR reserved)
    string(REPLACE "\\" "\\\\" desktop_exec "${desktop_exec}")
    string(REPLACE "\"" "\\\"" desktop_exec "${desktop_exec}")
    string(REPLACE "`" "\\`" desktop_exec "${desktop_exec}")
    string(REPLACE "$" "\\$" desktop_exec "${desktop_exec}")
    set(desktop_exec "\"${desktop_exec}\"")
  endif()
  string(REPLACE "\\" "\\\\" desktop_exec "${desktop_exec}")
  set(${out} "${desktop_exec}" PARENT_SCOPE)
endfunction()
desktop_exec_of("${program}" desktop_exec)
# The entry's actions run the scripting client where a launcher does not call ActivateAction.
desktop_exec_of("${bundle}/bin/nocturoctl" desktop_ctl)

# D-Bus Exec is read with shell rules: single quotes, with an embedded quote closed and escaped;
# the file's own value escaping then doubles every backslash, as in a desktop entry.
string(REPLACE "'" "'\\''" dbus_exec "${program}")
set(dbus_exec "'${dbus_exec}'")
string(REPLACE "\\" "\\\\" dbus_exec "${dbus_exec}")

set(entry_file "${data_dir}/applications/local.plenor.Nocturo.desktop")
set(service_file "${data_dir}/dbus-1/services/local.plenor.Nocturo.service")
set(icon_file "${data_dir}/icons/hicolor/scalable/apps/local.plenor.Nocturo.svg")
set(bundle_icon "$ENV{DESTDIR}${bundle}/share/icons/hicolor/scalable/apps/local.plenor.Nocturo.svg")

file(READ "${NOCTURO_PACKAGING_DIR}/local.plenor.Nocturo.desktop.in" entry)
if(EXISTS "${bundle_icon}")
  # An absolute icon path: the uninstall finds the icon by reading the entry.
  string(REPLACE "\\" "\\\\" desktop_icon "${icon_file}")
  string(REPLACE "@NOCTURO_DESKTOP_ICON@" "${desktop_icon}" entry "${entry}")
  message(STATUS "Installing: $ENV{DESTDIR}${icon_file}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${data_dir}/icons/hicolor/scalable/apps")
  file(COPY_FILE "${bundle_icon}" "$ENV{DESTDIR}${icon_file}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${icon_file}")
else()
  string(REGEX REPLACE "Icon=@NOCTURO_DESKTOP_ICON@\n" "" entry "${entry}")
endif()
string(REPLACE "@NOCTURO_DESKTOP_EXEC@" "${desktop_exec}" entry "${entry}")
string(REPLACE "@NOCTURO_DESKTOP_CTL@" "${desktop_ctl}" entry "${entry}")

file(READ "${NOCTURO_PACKAGING_DIR}/local.plenor.Nocturo.service.in" service)
string(REPLACE "@NOCTURO_DBUS_EXEC@" "${dbus_exec}" service "${service}")

message(STATUS "Installing: $ENV{DESTDIR}${entry_file}")
file(WRITE "$ENV{DESTDIR}${entry_file}" "${entry}")
message(STATUS "Installing: $ENV{DESTDIR}${service_file}")
file(WRITE "$ENV{DESTDIR}${service_file}" "${service}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry_file}" "${service_file}")
