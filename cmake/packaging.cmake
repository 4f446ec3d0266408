# Installation into the usual freedesktop places, and the Debian package made from it by CPack.
# The artwork is compiled into the program; beside it the program needs only its media and
# verification modules, in its private library folder. The rest is what the desktop reads (the
# menu entry, the icons and the AppStream data), the user service unit and the manual page.
include(GNUInstallDirs)

# One identifier ties the desktop entry, the icon name and the AppStream component together.
set(TALVEX_APP_ID "app.talvex.Talvex")
set(TALVEX_PACKAGING_DIR "${CMAKE_CURRENT_SOURCE_DIR}/packaging")

install(TARGETS talvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS talvex_media talvex_verify talvex_keyring LIBRARY DESTINATION ${TALVEX_MEDIA_MODULE_INSTALL_DIR})
install(FILES "${TALVEX_PACKAGING_DIR}/${TALVEX_APP_ID}.desktop"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${TALVEX_PACKAGING_DIR}/${TALVEX_APP_ID}.metainfo.xml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The windowless service for `systemctl --user`, and the manual page. The version, the date and
# the service type are known now; the folder of the program only when installing (CPack installs
# to /usr, `cmake --install` to /usr/local or its --prefix), so the last step runs then.
if(SYSTEMD_FOUND)
  set(TALVEX_UNIT_TYPE notify)
else()
  set(TALVEX_UNIT_TYPE simple)  # no readiness messages without libsystemd
endif()
string(TIMESTAMP TALVEX_MAN_DATE "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH, where set, wins
set(_stage "${CMAKE_CURRENT_BINARY_DIR}/packaging")
configure_file("${TALVEX_PACKAGING_DIR}/talvex.service.in" "${_stage}/talvex.service.in" @ONLY)
configure_file("${TALVEX_PACKAGING_DIR}/talvex.1.in" "${_stage}/talvex.1.in" @ONLY)
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  foreach(_file talvex.service talvex.1)
    file(READ \"${_stage}/\${_file}.in\" _text)
    string(REPLACE \"%BINDIR%\" \"\${_prefix}/${CMAKE_INSTALL_BINDIR}\" _text \"\${_text}\")
    string(REPLACE \"%UNITDIR%\" \"\${_prefix}/lib/systemd/user\" _text \"\${_text}\")
    file(WRITE \"${_stage}/install/\${_file}\" \"\${_text}\")
  endforeach()
  file(INSTALL DESTINATION \"\${_prefix}/lib/systemd/user\" TYPE FILE
       FILES \"${_stage}/install/talvex.service\")
  file(INSTALL DESTINATION \"\${_prefix}/${CMAKE_INSTALL_MANDIR}/man1\" TYPE FILE
       FILES \"${_stage}/install/talvex.1\")
")

# Icons: the SVG mark for scalable use, and PNGs for the fixed sizes. 16 px is the hand-tuned
# favicon and 512 px the window icon; the sizes between are rendered by packaging/render-icons.sh.
set(_icon_root ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/assets/talvex_mark.svg"
        DESTINATION ${_icon_root}/scalable/apps RENAME ${TALVEX_APP_ID}.svg)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/assets/favicon-16x16.png"
        DESTINATION ${_icon_root}/16x16/apps RENAME ${TALVEX_APP_ID}.png)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/assets/logotoptransparent_512.png"
        DESTINATION ${_icon_root}/512x512/apps RENAME ${TALVEX_APP_ID}.png)
foreach(_size 24 32 48 64 128 256)
  install(FILES "${TALVEX_PACKAGING_DIR}/icons/talvex_${_size}.png"
          DESTINATION ${_icon_root}/${_size}x${_size}/apps RENAME ${TALVEX_APP_ID}.png)
endforeach()

set(TALVEX_PACKAGE_MAINTAINER "Talvex <maintainers@talvex.app>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvex)
set(CPACK_PACKAGE_VENDOR Talvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TALVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TALVEX_MAKER_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "get a message when a render has finished")
# CPack puts the summary first and indents this text as dpkg wants it.
set(CPACK_PACKAGE_DESCRIPTION "Talvex watches render output folders, decides when each new file
is finished, groups numbered frames into image sequences, and notifies Telegram,
Discord, Slack, ntfy, Pushover or Gotify with the render's media details,
optionally with the file itself or a thumbnail of the video.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The linked libraries are found by dpkg-shlibdeps. Listed by hand is what is only loaded at run
# time: the SVG image plug-in draws the style sheet's icons, and HTTPS needs the CA certificates.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at run time, so the package tools cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, libcurl4, ca-certificates")
# The interface's fonts and emoji, and the platform plug-in for Wayland sessions.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-inter, fonts-noto-color-emoji, qt6-wayland")
include(CPack)

if(TALVEX_BUILD_TESTS)
  # Packages this build tree, unpacks the package into a temporary root and starts the program
  # from there under Xvfb.
  add_test(NAME package.installed_program
           COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/tests/package/installed_program_test.sh"
                   "${CMAKE_BINARY_DIR}" "${PROJECT_VERSION}")
  set_tests_properties(package.installed_program PROPERTIES TIMEOUT 300)
endif()
