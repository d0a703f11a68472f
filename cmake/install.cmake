# `cmake --install` lays out one self-contained bundle folder (the install prefix):
#
#   <bundle>/bin/nocturo, <bundle>/bin/nocturoctl
#   <bundle>/libexec/nocturo/local.plenor.vigilum.helper, <bundle>/libexec/nocturo/pmset
#   <bundle>/share/nocturo/bundle               marks an installed bundle (the build tree has none)
#   <bundle>/share/nocturo/installed            when it was installed (a launch at login tells a
#                                               new installation by it)
#   <bundle>/share/icons/hicolor/{16x16..256x256,scalable,symbolic}/apps/local.plenor.Nocturo*
#   <bundle>/share/man/man1/{nocturo,nocturoctl}.1.gz
#   <bundle>/share/bash-completion/completions/nocturoctl
#   <bundle>/share/metainfo/local.plenor.Nocturo.metainfo.xml
#   <bundle>/share/nocturo/screenshots/popover.png
#
# and, outside it, files that point into it: the desktop entry
# applications/local.plenor.Nocturo.desktop (its icon named by theme name), a symbolic link
# icons/hicolor/<size>/apps/<icon> to each of the bundle's icons and one
# bash-completion/completions/nocturoctl to its completion, and the session bus activation
# file dbus-1/services/local.plenor.Nocturo.service, all below one XDG data folder:
# NOCTURO_XDG_DATA_DIR when given, otherwise ~/.local/share (or $XDG_DATA_HOME) for a bundle inside
# the home folder and /usr/local/share for any other. A bundle inside the home folder also starts at
# login: the autostart entry goes to $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), or to
# the environment's NOCTURO_AUTOSTART_DIR at install time when that is set (empty: none).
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

  set(packaging "${PROJECT_SOURCE_DIR}/packaging")
  set(generated "${CMAKE_BINARY_DIR}/packaging")
  install(FILES "${packaging}/icons/local.plenor.Nocturo.svg" DESTINATION share/icons/hicolor/scalable/apps)
  install(FILES "${packaging}/icons/local.plenor.Nocturo-symbolic.svg"
                "${packaging}/icons/local.plenor.Nocturo-active-symbolic.svg"
          DESTINATION share/icons/hicolor/symbolic/apps)
  if(TARGET nocturo_icon_pngs)
    install(DIRECTORY "${generated}/icons/" DESTINATION share/icons/hicolor)
  endif()
  install(FILES "${generated}/man/man1/nocturo.1.gz" "${generated}/man/man1/nocturoctl.1.gz" DESTINATION share/man/man1)
  install(FILES "${packaging}/nocturoctl.bash-completion" DESTINATION share/bash-completion/completions
          RENAME nocturoctl)
  install(FILES "${generated}/local.plenor.Nocturo.metainfo.xml" DESTINATION share/metainfo)
  install(FILES "${packaging}/screenshots/popover.png" DESTINATION share/nocturo/screenshots)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION share/doc/nocturo)
  # The mark and the outside files belong to a folder install only; the Debian package
  # (cmake/package.cmake) leaves the component "bundle" out and lays its own.
  install(FILES "${packaging}/bundle" DESTINATION share/nocturo COMPONENT bundle)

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
set(home "$ENV{HOME}")
string(FIND "${bundle}/" "${home}/" at)
set(in_home FALSE)
if(NOT home STREQUAL "" AND NOT home STREQUAL "/" AND at EQUAL 0)
  set(in_home TRUE)
endif()
if(data_dir STREQUAL "")
  set(data_dir "${NOCTURO_XDG_DATA_DIR}")
endif()
if(data_dir STREQUAL "")
  if(in_home)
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

file(READ "${NOCTURO_PACKAGING_DIR}/local.plenor.Nocturo.desktop.in" entry)
string(REPLACE "@NOCTURO_DESKTOP_EXEC@" "${desktop_exec}" entry "${entry}")
string(REPLACE "@NOCTURO_DESKTOP_CTL@" "${desktop_ctl}" entry "${entry}")

file(READ "${NOCTURO_PACKAGING_DIR}/local.plenor.Nocturo.service.in" service)
string(REPLACE "@NOCTURO_DBUS_EXEC@" "${dbus_exec}" service "${service}")

message(STATUS "Installing: $ENV{DESTDIR}${entry_file}")
file(WRITE "$ENV{DESTDIR}${entry_file}" "${entry}")
message(STATUS "Installing: $ENV{DESTDIR}${service_file}")
file(WRITE "$ENV{DESTDIR}${service_file}" "${service}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry_file}" "${service_file}")

# The icons stay in the bundle; the theme folder gets a link to each, which the uninstall finds
# by where it leads.
# bash-completion looks in the data folders, not beside the program, so its file is linked too.
file(GLOB_RECURSE bundle_links RELATIVE "$ENV{DESTDIR}${bundle}/share"
     "$ENV{DESTDIR}${bundle}/share/icons/hicolor/*/apps/local.plenor.Nocturo*"
     "$ENV{DESTDIR}${bundle}/share/bash-completion/completions/nocturoctl")
foreach(linked ${bundle_links})
  set(link "${data_dir}/${linked}")
  get_filename_component(link_folder "$ENV{DESTDIR}${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${link_folder}")
  file(REMOVE "$ENV{DESTDIR}${link}")
  message(STATUS "Installing: $ENV{DESTDIR}${link}")
  file(CREATE_LINK "${bundle}/share/${linked}" "$ENV{DESTDIR}${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
endforeach()

if(IS_DIRECTORY "$ENV{DESTDIR}${bundle}/share/nocturo")
  string(TIMESTAMP installed_at "%Y-%m-%dT%H:%M:%SZ" UTC)
  string(RANDOM LENGTH 12 installed_nonce)
  file(WRITE "$ENV{DESTDIR}${bundle}/share/nocturo/installed" "${installed_at} ${installed_nonce}\n")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${bundle}/share/nocturo/installed")
endif()

# Start at login for a user's own installation.
set(autostart_dir "")
if(DEFINED ENV{NOCTURO_AUTOSTART_DIR})
  set(autostart_dir "$ENV{NOCTURO_AUTOSTART_DIR}")
elseif(in_home)
  set(autostart_dir "$ENV{XDG_CONFIG_HOME}")
  if(autostart_dir STREQUAL "")
    set(autostart_dir "${home}/.config")
  endif()
  set(autostart_dir "${autostart_dir}/autostart")
endif()
if(NOT autostart_dir STREQUAL "")
  file(READ "${NOCTURO_PACKAGING_DIR}/local.plenor.Nocturo-autostart.desktop.in" autostart)
  string(REPLACE "@NOCTURO_DESKTOP_EXEC@" "${desktop_exec}" autostart "${autostart}")
  set(autostart_file "${autostart_dir}/local.plenor.Nocturo.desktop")
  message(STATUS "Installing: $ENV{DESTDIR}${autostart_file}")
  file(WRITE "$ENV{DESTDIR}${autostart_file}" "${autostart}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${autostart_file}")
endif()

# ---- install time: the list of the bundle's own files ----
# Relative to the bundle, one a line. The application's uninstall moves the folder to the Trash
# only while it holds nothing but these, and otherwise removes just these.
set(bundle_files "")
string(LENGTH "$ENV{DESTDIR}${bundle}/" bundle_prefix_length)
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(FIND "${file}" "$ENV{DESTDIR}${bundle}/" at)
  if(at EQUAL 0)
    string(SUBSTRING "${file}" ${bundle_prefix_length} -1 relative)
    string(APPEND bundle_files "${relative}\n")
  endif()
endforeach()
set(list_file "${bundle}/share/nocturo/installed-files")
string(APPEND bundle_files "share/nocturo/installed-files\n")
# CMake's file commands read a backslash as a separator; such a bundle gets no list, and its
# uninstall then leaves the folder and says so.
if(NOT bundle MATCHES "[\\]")
  message(STATUS "Installing: $ENV{DESTDIR}${list_file}")
  file(WRITE "$ENV{DESTDIR}${list_file}" "${bundle_files}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${list_file}")
endif()
