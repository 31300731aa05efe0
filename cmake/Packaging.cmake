# The Debian packages, built by CPack from the install rules of cmake/Install.cmake:
#
#   cd BUILD && cpack -G DEB
#
# vudazuruzorav          the service program vudazuruzoravd, the tools vudazur-send,
#                        vudazur-backend, vudazur-logcat and vudazur-status, the system and
#                        user units, the
#                        demo data; no Qt. Its maintainer scripts make the system user and
#                        the program folder /var/lib/vudazuruzorav, and the folder of the
#                        lock and control socket /run/vudazuruzorav (a tmpfiles.d entry
#                        makes it at every boot).
# vudazuruzorav-window   the window program VuDazurUzorav, its desktop and autostart entries
#                        and icon; depends on vudazuruzorav of the same version and on a
#                        font with Chinese glyphs.
#
# The library dependencies come from the binaries (dpkg-shlibdeps); the version from the
# project, the architecture from dpkg.

if(NOT VZ_SERVICE_PACKAGE)
  return()  # no install rules, nothing to package
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VZ_SERVICE_PACKAGE})
set(CPACK_PACKAGE_VENDOR "VuDazurUzorav developers")
set(CPACK_PACKAGE_CONTACT "VuDazurUzorav developers <maintainers@vudazuruzorav.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Staged with DESTDIR, so that /etc (the autostart entry) lands in the package's /etc. With
# DESTDIR the install prefix is CPACK_INSTALL_PREFIX (by default the build's
# CMAKE_INSTALL_PREFIX, /usr/local): the packages install under /usr whatever the build's prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service window)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${VZ_SERVICE_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# vudazuruzorav: adduser makes the system user; kill (procps) is the units' reload.
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${VZ_SERVICE_PACKAGE})
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "espeak-ng, sox")
# Descriptions: the first line is the synopsis, an empty line starts a paragraph (CPack
# indents the lines as the control file wants them).
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
"voice terminal of a smart-card system (service program)
VuDazurUzorav speaks the announcements of a smart-card system: requests from
other machines (enciphered JSON over TCP port 7706 or HTTP port 7707) and a
daily timetable pulled from the system's backend, composed from prerecorded
clips and played on the chosen loudspeaker.

This package holds the service program vudazuruzoravd (no window, no Qt), a
systemd system unit and a user unit for it, and the tools vudazur-send,
vudazur-backend (a backend simulator), vudazur-logcat (the log in clear) and
vudazur-status (what the running terminal does).
The system unit runs as the user vudazuruzorav in /var/lib/vudazuruzorav.
Only root and the members of the group vudazuruzorav run a terminal on the
machine (adduser USER vudazuruzorav for a user of the window program or of
the user unit).")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${VZ_PACKAGING_DIR}/debian/postinst
    ${VZ_PACKAGING_DIR}/debian/prerm
    ${VZ_PACKAGING_DIR}/debian/postrm)

# vudazuruzorav-window: the window program and its desktop files.
set(VZ_WINDOW_CONFFILES ${CMAKE_BINARY_DIR}/packaging/window/conffiles)
file(WRITE ${VZ_WINDOW_CONFFILES} "/etc/xdg/autostart/vudazuruzorav.desktop\n")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ${VZ_WINDOW_PACKAGE})
# The window's labels are Chinese: without a font that has the glyphs (a minimal Debian has
# none) each one is a row of empty boxes. The small font first (5 MB installed; Noto CJK 90 MB).
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS
    "${VZ_SERVICE_PACKAGE} (= ${PROJECT_VERSION}), fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION sound)
# Qt's own Chinese texts of the standard buttons (the window loads them when present).
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
"voice terminal of a smart-card system (window program)
VuDazurUzorav speaks the announcements of a smart-card system: requests from
other machines and a daily timetable pulled from the system's backend, played
on the chosen loudspeaker.

This package holds the window program VuDazurUzorav: the same terminal with
an operator window and a tray icon (backend address, loudspeaker, listen
test), started with the desktop session through its autostart entry, in the
user's own program folder.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_CONTROL_EXTRA ${VZ_WINDOW_CONFFILES})

include(CPack)
cpack_add_component(service DISPLAY_NAME "Service program and tools")
cpack_add_component(window DISPLAY_NAME "Window program" DEPENDS service)
