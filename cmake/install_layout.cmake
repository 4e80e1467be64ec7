# The one layout of an installed Corvessa, used by `cmake --install`, by the Debian package and,
# in the build tree, by build/<preset>/stage (target `stage`):
#
#   bin/corvessa-desktop -> ../lib/corvessa/corvessa-desktop
#   bin/pellakin         -> ../lib/corvessa/pellakin
#   lib/corvessa/        corvessa-desktop, pellakin, pk-sandbox-exec, pellakin-helpers/, speech/
#   share/applications/app.corvessa.desktop.desktop
#   share/icons/hicolor/scalable/apps/app.corvessa.desktop.svg
#   share/doc/corvessa/copyright, changelog.gz
#
# Every program finds its companions beside its own executable (read through /proc/self/exe, so
# through the links in bin/): the desktop its engine and speech/, the engine pk-sandbox-exec and
# pellakin-helpers/. bin/ holds only the two commands, and the private programs and libraries stay
# out of the search path and out of the system's library folders. In the build folder the desktop
# program finds the build's engine through a link beside it (desktop/CMakeLists.txt).
set(CORVESSA_PROGRAM_DIR lib/corvessa)

install(TARGETS corvessa-desktop pellakin pk-sandbox-exec RUNTIME DESTINATION ${CORVESSA_PROGRAM_DIR})
# Without their compilers' notes (.comment), which the package's strip keeps; no digest is pinned
# from these three. The helpers and speech files lose theirs as they are stripped at build.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_OBJCOPY)
  foreach(program corvessa-desktop pellakin pk-sandbox-exec)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CORVESSA_PROGRAM_DIR}/${program}\" COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
endif()
# The folders are taken whole as the build lays them out, so whatever lands there (the
# computer-use helper and screenshot tools, the Whisper programs, the speech libraries) is
# installed with them; a build without speech libraries has no speech/ folder. The Whisper
# libraries are installed once, in speech/: the programs in pellakin-helpers/ look beside
# themselves ($ORIGIN), where links to them stand.
set(CORVESSA_SHARED_SPEECH_LIBRARIES libwhisper.so libggml.so libggml-base.so libggml-cpu.so)
set(helper_library_rules)
foreach(library IN LISTS CORVESSA_SHARED_SPEECH_LIBRARIES)
  list(APPEND helper_library_rules PATTERN ${library} EXCLUDE)
endforeach()
install(DIRECTORY ${CMAKE_BINARY_DIR}/engine/pellakin-helpers/ DESTINATION ${CORVESSA_PROGRAM_DIR}/pellakin-helpers
        USE_SOURCE_PERMISSIONS ${helper_library_rules})
# Libraries only: readable, not executable.
install(DIRECTORY ${CMAKE_BINARY_DIR}/desktop/speech/ DESTINATION ${CORVESSA_PROGRAM_DIR}/speech OPTIONAL)

# Relative links, so the layout works under any prefix (and from a DESTDIR).
set(link_root ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${link_root}/bin)
foreach(program corvessa-desktop pellakin)
  file(CREATE_LINK ../${CORVESSA_PROGRAM_DIR}/${program} ${link_root}/bin/${program} SYMBOLIC)
endforeach()
install(DIRECTORY ${link_root}/bin/ DESTINATION bin)
if(TARGET whisper-helpers)
  file(MAKE_DIRECTORY ${link_root}/helpers)
  foreach(library IN LISTS CORVESSA_SHARED_SPEECH_LIBRARIES)
    file(CREATE_LINK ../speech/${library} ${link_root}/helpers/${library} SYMBOLIC)
  endforeach()
  install(DIRECTORY ${link_root}/helpers/ DESTINATION ${CORVESSA_PROGRAM_DIR}/pellakin-helpers)
endif()

# share/doc/corvessa: the copyright file (our terms, then the licences of what the package
# carries, the bundled libraries' own texts included) and the changelog, compressed as Debian's
# policy asks.
set(doc_root ${CMAKE_BINARY_DIR}/package-doc)
set(debian_files ${PROJECT_SOURCE_DIR}/cmake/debian)
configure_file(${debian_files}/copyright.in ${doc_root}/copyright @ONLY)
function(corvessa_append_licence title file)
  file(READ ${file} text)
  file(APPEND ${doc_root}/copyright "\n\n==== ${title} ====\n\n${text}")
endfunction()
corvessa_append_licence("whisper.cpp and ggml (MIT)" ${WHISPER_SOURCE_DIR}/LICENSE)
corvessa_append_licence("ONNX Runtime (MIT)" ${debian_files}/onnxruntime-LICENSE)
foreach(package libsqlite3-0 libssl-dev libpcre2-dev libutf8proc-dev libfmt-dev nlohmann-json3-dev)
  if(EXISTS /usr/share/doc/${package}/copyright)
    corvessa_append_licence("${package}: its Debian copyright file" /usr/share/doc/${package}/copyright)
  endif()
endforeach()
# Dated from the commit (or SOURCE_DATE_EPOCH when the builder sets it), never from the build:
# two builds of one commit give the same changelog.
set(changelog_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(changelog_epoch STREQUAL "")
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT changelog_epoch MATCHES "^[0-9]+$")
  # A source tree without its history: the date of the changelog's own text.
  file(TIMESTAMP ${debian_files}/changelog changelog_epoch "%s" UTC)
endif()
set(build_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${changelog_epoch})
string(TIMESTAMP CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${build_epoch}")
set(ENGINE_VERSION ${PROJECT_VERSION})
configure_file(${debian_files}/changelog ${doc_root}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${doc_root}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${doc_root}/copyright ${doc_root}/changelog.gz DESTINATION share/doc/corvessa)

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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop application with the pellakin agent engine")
# The long description under the summary (CPack indents it, an empty line parts paragraphs).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "corvessa-desktop supervises the engine, shows the product's web service in a
window and adds a tray, time tracking, voice and video (GTK 3, WebKitGTK).

pellakin is a headless agent engine: it runs AI agent programs (Claude Code,
Codex, Agent Client Protocol agents, OpenAI-style endpoints) in sandboxed
workspaces, keeps its agents, chats and tasks in SQLite, and answers paired
devices over HTTP and its owner over a local socket (pellakin serve).")
# The three programs stripped as they are packaged (the helpers and speech files are stripped as
# they are built).
set(CPACK_STRIP_FILES ON)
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
# What is opened at run time instead of linked (the other X libraries, the keyboard layout) and the
# programs the two start: the Secret Service client, curl, git, ffmpeg, the opener and the sound
# server's tools. libx11-6, libxtst6, libxrandr2 and libpulse0 are linked, so the list read from
# the binaries has them already, with their versions.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libxss1, libxcursor1, libxfixes3, libxi6, libxkbcommon0, libxkbcommon-x11-0, libsecret-tools, curl, git, ffmpeg, xdg-utils, pulseaudio-utils")
# A Secret Service keeps the sign-in; a desktop without one runs signed out.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
