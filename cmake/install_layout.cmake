# The one layout of an installed Corvessa, used by `cmake --install`, by the Debian package and,
# in the build tree, by build/<preset>/stage (target `stage`):
#
#   bin/corvessa-desktop -> ../lib/corvessa/corvessa-desktop
#   bin/pellakin         -> ../lib/corvessa/pellakin
#   lib/corvessa/        corvessa-desktop, pellakin, pk-sandbox-exec, pellakin-helpers/, speech/
#   share/applications/app.corvessa.desktop.desktop
#   share/icons/hicolor/scalable/apps/app.corvessa.desktop.svg
#
# Every program finds its companions beside its own executable (read through /proc/self/exe, so
# through the links in bin/): the desktop its engine and speech/, the engine pk-sandbox-exec and
# pellakin-helpers/. bin/ holds only the two commands, and the private programs and libraries stay
# out of the search path and out of the system's library folders.
set(CORVESSA_PROGRAM_DIR lib/corvessa)

install(TARGETS corvessa-desktop pellakin pk-sandbox-exec RUNTIME DESTINATION ${CORVESSA_PROGRAM_DIR})
# The folders are taken whole as the build lays them out, so whatever lands there (the
# computer-use helper and screenshot tools, the Whisper programs, the speech libraries) is
# installed with them; a build without speech libraries has no speech/ folder.
install(DIRECTORY ${CMAKE_BINARY_DIR}/engine/pellakin-helpers/ DESTINATION ${CORVESSA_PROGRAM_DIR}/pellakin-helpers
        USE_SOURCE_PERMISSIONS)
install(DIRECTORY ${CMAKE_BINARY_DIR}/desktop/speech/ DESTINATION ${CORVESSA_PROGRAM_DIR}/speech
        USE_SOURCE_PERMISSIONS OPTIONAL)

# Relative links, so the layout works under any prefix (and from a DESTDIR).
set(link_root ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${link_root}/bin)
foreach(program corvessa-desktop pellakin)
  file(CREATE_LINK ../${CORVESSA_PROGRAM_DIR}/${program} ${link_root}/bin/${program} SYMBOLIC)
endforeach()
install(DIRECTORY ${link_root}/bin/ DESTINATION bin)

# The menu entry, which also makes the program the handler of "corvessa:" links.
install(FILES ${PROJECT_SOURCE_DIR}/desktop/app.corvessa.desktop.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/icons/app.corvessa.desktop.svg DESTINATION share/icons/hicolor/scalable/apps)
# The same theme folder beside the program in the build tree, where it finds its tray icon.
configure_file(${PROJECT_SOURCE_DIR}/desktop/icons/app.corvessa.desktop.svg
    ${CMAKE_BINARY_DIR}/desktop/icons/hicolor/scalable/apps/app.corvessa.desktop.svg COPYONLY)

# build/<preset>/stage: the same install rules, run into the build tree.
set(CORVESSA_STAGE_DIR ${CMAKE_BINARY_DIR}/stage)
add_custom_target(stage
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CORVESSA_STAGE_DIR}
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${CORVESSA_STAGE_DIR}
  COMMENT "Laying out ${CORVESSA_STAGE_DIR}" VERBATIM)
add_dependencies(stage corvessa-desktop pellakin)
# The speech targets are defined by their own file; they join the stage when they exist.
function(corvessa_stage_optional_parts)
  foreach(part speech-libraries whisper-helpers)
    if(TARGET ${part})
      add_dependencies(stage ${part})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL corvessa_stage_optional_parts)

# The Debian package (`make package`): the same layout under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvessa)
set(CPACK_PACKAGE_VERSION ${CORVESSA_DESKTOP_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvessa desktop application and its pellakin agent engine")
set(CPACK_PACKAGE_CONTACT "Corvessa <support@corvessa.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The libraries the programs link, read from the binaries; the private ones are found in their
# own folders.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/desktop/speech ${CMAKE_BINARY_DIR}/engine/pellakin-helpers)
# What is opened at run time instead of linked (the X libraries, the keyboard layout, PulseAudio's
# simple API)
# and the programs the two start: the Secret Service client, curl, git, ffmpeg, the opener and
# the sound server's tools.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libx11-6, libxtst6, libxss1, libxrandr2, libxcursor1, libxfixes3, libxi6, libxkbcommon0, libxkbcommon-x11-0, libpulse0, libsecret-tools, curl, git, ffmpeg, xdg-utils, pulseaudio-utils")
# A Secret Service keeps the sign-in; a desktop without one runs signed out.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
