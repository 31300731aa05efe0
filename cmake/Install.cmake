# Installation for a Linux site, laid out as the FHS and Debian expect:
#
#   /usr/bin                          the service program, the window program and the tools
#   /usr/share/man/man1               one page per program (gzip -9n)
#   /usr/share/vudazuruzorav          the demo timetable and the demo clips' recipe
#   /usr/share/icons/hicolor/*/apps   the program's logo
#   /usr/share/applications           the window program's desktop entry
#   /etc/xdg/autostart                the window program's autostart entry
#   /usr/lib/systemd/system           the service program as a system unit
#   /usr/lib/systemd/user             the service program as a user unit (desktop sessions)
#   /usr/lib/tmpfiles.d               /run/vudazuruzorav at every boot (lock and control socket)
#   /usr/share/doc/<package>          copyright and changelog
#
# Two components, one Debian package each (cmake/Packaging.cmake): `service` (the service
# program and the tools, no Qt) and `window` (the window program and its desktop files).
# The site's program folder (/var/lib/vudazuruzorav) is not installed: the service package's
# maintainer scripts create it, and it holds the site's own files.
#
# `cmake --install BUILD --prefix DIR` keeps every file below DIR; /etc is used only for the
# prefix /usr (DESTDIR applies as usual, which is how cpack stages the packages).

include(GNUInstallDirs)
# Folders 0755 whatever the umask of the one who installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(VZ_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(VZ_DATA_DIR ${CMAKE_INSTALL_DATADIR}/vudazuruzorav)
set(VZ_SERVICE_PACKAGE vudazuruzorav)
set(VZ_WINDOW_PACKAGE vudazuruzorav-window)

# Programs.
install(TARGETS vudazuruzoravd vudazur-send vudazur-backend vudazur-logcat vudazur-status
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
install(TARGETS VuDazurUzorav
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)

# Files that Debian wants compressed (man pages, changelogs): gzip -9n at build time, so that
# the same sources give the same bytes.
find_program(VZ_GZIP gzip)
set(VZ_GZIPPED)
function(vz_gzip source output)
  if(VZ_GZIP)
    add_custom_command(OUTPUT ${output}
      COMMAND sh -c "\"${VZ_GZIP}\" -9n < \"${source}\" > \"${output}.tmp\" && mv -f \"${output}.tmp\" \"${output}\""
      DEPENDS ${source}
      COMMENT "Compressing ${output}"
      VERBATIM)
  else()
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${output}
      DEPENDS ${source}
      VERBATIM)
  endif()
  set(VZ_GZIPPED ${VZ_GZIPPED} ${output} PARENT_SCOPE)
endfunction()
if(VZ_GZIP)
  set(VZ_GZ_SUFFIX .gz)
else()
  set(VZ_GZ_SUFFIX)
endif()

# Man pages, section 1, one per program, written by hand in packaging/man.
set(VZ_MAN_SERVICE vudazuruzoravd vudazur-send vudazur-backend vudazur-logcat vudazur-status)
set(VZ_MAN_WINDOW VuDazurUzorav)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/man ${CMAKE_BINARY_DIR}/packaging/doc)
foreach(page ${VZ_MAN_SERVICE} ${VZ_MAN_WINDOW})
  # The title line carries the project's version (@PROJECT_VERSION@).
  configure_file(${VZ_PACKAGING_DIR}/man/${page}.1 ${CMAKE_BINARY_DIR}/packaging/man/${page}.1 @ONLY)
  set(out ${CMAKE_BINARY_DIR}/packaging/man/${page}.1${VZ_GZ_SUFFIX})
  vz_gzip(${CMAKE_BINARY_DIR}/packaging/man/${page}.1 ${out})
  if(page IN_LIST VZ_MAN_WINDOW)
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT window)
  else()
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT service)
  endif()
endforeach()

# Copyright and changelog of each package. The changelog's one entry carries the project's
# version; its date follows SOURCE_DATE_EPOCH when that is set (reproducible builds).
string(TIMESTAMP VZ_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component service window)
  if(component STREQUAL "service")
    set(VZ_PACKAGE_NAME ${VZ_SERVICE_PACKAGE})
  else()
    set(VZ_PACKAGE_NAME ${VZ_WINDOW_PACKAGE})
  endif()
  set(doc ${CMAKE_BINARY_DIR}/packaging/doc/${VZ_PACKAGE_NAME})
  configure_file(${VZ_PACKAGING_DIR}/debian/changelog.in ${doc}/changelog @ONLY)
  vz_gzip(${doc}/changelog ${doc}/changelog${VZ_GZ_SUFFIX})
  install(FILES ${doc}/changelog${VZ_GZ_SUFFIX} ${VZ_PACKAGING_DIR}/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VZ_PACKAGE_NAME} COMPONENT ${component})
endforeach()
add_custom_target(vz_install_files ALL DEPENDS ${VZ_GZIPPED})

# Shared data: the demo timetable (for vudazur-backend) and the recipe of the demo clips.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/demo/
        DESTINATION ${VZ_DATA_DIR}/demo COMPONENT service)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/make-demo-voice
        DESTINATION ${VZ_DATA_DIR} COMPONENT service)

# For a site's Prometheus: the alert rules and an example scrape configuration for many
# terminals (the README's section on watching many terminals shows both).
install(FILES ${VZ_PACKAGING_DIR}/prometheus/vudazuruzorav-alerts.yml
              ${VZ_PACKAGING_DIR}/prometheus/prometheus-example.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VZ_SERVICE_PACKAGE}/examples COMPONENT service)

# The units: the service program for the whole machine (a system user, /var/lib/vudazuruzorav)
# or inside a desktop session (the session's sound server, the user's own folder).
install(FILES ${VZ_PACKAGING_DIR}/systemd/vudazuruzorav.service
        DESTINATION lib/systemd/system COMPONENT service)
install(FILES ${VZ_PACKAGING_DIR}/systemd/user/vudazuruzorav.service
        DESTINATION lib/systemd/user COMPONENT service)
# The folder of the single-instance lock and the control socket, for root and the group
# vudazuruzorav only: made at every boot (and by the package's postinst at once).
install(FILES ${VZ_PACKAGING_DIR}/systemd/vudazuruzorav-tmpfiles.conf
        DESTINATION lib/tmpfiles.d RENAME vudazuruzorav.conf COMPONENT service)

# The window program: icon, desktop entry, autostart entry.
foreach(size 16 24 32 64)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/logo_${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME vudazuruzorav.png COMPONENT window)
endforeach()
install(FILES ${VZ_PACKAGING_DIR}/desktop/vudazuruzorav.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
# /etc for the prefix /usr, <prefix>/etc otherwise; decided when installing, so that
# `cmake --install --prefix DIR` never writes outside DIR.
set(VZ_AUTOSTART_SOURCE ${VZ_PACKAGING_DIR}/desktop/vudazuruzorav-autostart.desktop)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(vz_etc \"/etc\")
  else()
    set(vz_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL DESTINATION \"\${vz_etc}/xdg/autostart\" TYPE FILE
       FILES \"${VZ_AUTOSTART_SOURCE}\" RENAME vudazuruzorav.desktop)
" COMPONENT window)
