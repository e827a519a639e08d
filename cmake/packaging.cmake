# Release packages through CPack, and the files they carry besides the
# program. On Linux a .deb that is the install of CMakeLists.txt under /usr:
# the program, its manual page compressed with gzip -9n, in share/doc/tarvel
# the copyright file (Debian's machine-readable format) and changelog.gz
# (packaging/changelog.in with README.md's mends), and the desktop entry with
# its icons and its wrapper (libexec/tarvel/desktop-run); Installed-Size
# is CPack's count and Depends comes from dpkg-shlibdeps; everything is
# root's, folders 755 whatever the umask (cmake/package-modes.cmake), files
# as install() gives them (755 for the program and the wrapper, 644 else).
# On Windows a zip of one flat folder (tarvel-<version>-win64.zip):
# tarvel.exe, README.txt and COPYRIGHT.txt. The texts' sources are in
# packaging/ (see its README.md).
set(CPACK_PACKAGE_NAME tarvel)
set(CPACK_PACKAGE_VENDOR "tarvel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "turn pictures drawn on black into PNG files whose alpha is their brightness")
set(CPACK_PACKAGE_CONTACT "tarvel maintainers <maintainers@tarvel.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tarvel.example")
set(CPACK_STRIP_FILES ON)

# Who holds the copyright, and the licence status, written once for both
# packages' notices. There is no licence yet; the notices say so.
set(TARVEL_COPYRIGHT "2026 lodrik (${CPACK_PACKAGE_HOMEPAGE_URL})")
set(TARVEL_LICENCE_STATUS
"The project has no licence yet. No licence has been granted to copy, modify
or distribute tarvel; until one is, all rights are reserved by the copyright
holder.")
set(TARVEL_PACKAGE_TEXTS ${CMAKE_CURRENT_BINARY_DIR}/packaging)

if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/readme-windows.txt
          DESTINATION . RENAME README.txt)
  # configure_file gives the template's lines CR LF, not those inside a value.
  string(REPLACE "\n" "\r\n" TARVEL_LICENCE_STATUS "${TARVEL_LICENCE_STATUS}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/COPYRIGHT.txt.in
                 ${TARVEL_PACKAGE_TEXTS}/COPYRIGHT.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${TARVEL_PACKAGE_TEXTS}/COPYRIGHT.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tarvel-${PROJECT_VERSION}-win64)
else()
  find_program(TARVEL_GZIP gzip)
  if(NOT TARVEL_GZIP)
    message(FATAL_ERROR "gzip is needed to compress the manual page and the changelog")
  endif()
  # In the machine-readable format a text that goes on over lines has each
  # further line indented by one space.
  string(REPLACE "\n" "\n " TARVEL_LICENCE_STATUS_DEP5 "${TARVEL_LICENCE_STATUS}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in
                 ${TARVEL_PACKAGE_TEXTS}/copyright @ONLY NEWLINE_STYLE UNIX)
  # gzip -n leaves out the name and the time, so the bytes depend on the text
  # alone.
  add_custom_command(
    OUTPUT ${TARVEL_PACKAGE_TEXTS}/tarvel.1.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/tarvel.1 ${TARVEL_PACKAGE_TEXTS}/tarvel.1
    COMMAND ${TARVEL_GZIP} -9nf ${TARVEL_PACKAGE_TEXTS}/tarvel.1
    DEPENDS ${PROJECT_SOURCE_DIR}/tarvel.1
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_command(
    OUTPUT ${TARVEL_PACKAGE_TEXTS}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/changelog.in
            -DOUTPUT=${TARVEL_PACKAGE_TEXTS}/changelog -DVERSION=${PROJECT_VERSION}
            -DCONTACT=${CPACK_PACKAGE_CONTACT} -P ${PROJECT_SOURCE_DIR}/cmake/make-changelog.cmake
    COMMAND ${TARVEL_GZIP} -9nf ${TARVEL_PACKAGE_TEXTS}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/changelog.in
            ${PROJECT_SOURCE_DIR}/cmake/make-changelog.cmake
    COMMENT "Making the changelog"
    VERBATIM)
  add_custom_target(tarvel_package_texts
    DEPENDS ${TARVEL_PACKAGE_TEXTS}/tarvel.1.gz ${TARVEL_PACKAGE_TEXTS}/changelog.gz)
  # Building the program makes them too, so any build can be installed.
  add_dependencies(tarvel tarvel_package_texts)
  install(FILES ${TARVEL_PACKAGE_TEXTS}/tarvel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${TARVEL_PACKAGE_TEXTS}/copyright ${TARVEL_PACKAGE_TEXTS}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The desktop (packaging/desktop/): the entry, the icons in the hicolor
  # theme and the wrapper the entry runs. The wrapper finds tarvel by the
  # path from its own folder, so it is the same file under any prefix; the
  # entry names the wrapper by its full path (the Exec key takes no path
  # relative to anything) and is written at install time, when the prefix is
  # known (cmake/desktop-entry.cmake). The .deb needs no maintainer script
  # for them: the desktop file and icon caches are refreshed by the dpkg file
  # triggers that desktop-file-utils and hicolor-icon-theme declare on
  # share/applications and share/icons/hicolor. mailcap's trigger on
  # share/applications would also make /etc/mailcap entries of the entry's
  # MimeType, so that "see picture.png" would convert the picture; the file
  # lib/mime/packages/tarvel, empty of entries, tells update-mime not to.
  set(TARVEL_DESKTOP ${PROJECT_SOURCE_DIR}/packaging/desktop)
  set(TARVEL_WRAPPER_DIR ${CMAKE_INSTALL_LIBEXECDIR}/tarvel)
  foreach(dir IN ITEMS TARVEL_WRAPPER_DIR CMAKE_INSTALL_BINDIR)
    if(IS_ABSOLUTE "${${dir}}")
      message(FATAL_ERROR "${dir} must be relative to the prefix: ${${dir}}")
    endif()
  endforeach()
  file(RELATIVE_PATH TARVEL_BIN_FROM_WRAPPER /prefix/${TARVEL_WRAPPER_DIR}
       /prefix/${CMAKE_INSTALL_BINDIR})
  configure_file(${TARVEL_DESKTOP}/desktop-run.in ${TARVEL_PACKAGE_TEXTS}/desktop-run
                 @ONLY NEWLINE_STYLE UNIX)
  install(PROGRAMS ${TARVEL_PACKAGE_TEXTS}/desktop-run DESTINATION ${TARVEL_WRAPPER_DIR})
  foreach(size IN ITEMS 16 32 48 64 128 256)
    install(FILES ${TARVEL_DESKTOP}/icons/tarvel-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME tarvel.png)
  endforeach()
  # Debian's own path, lib/ under any prefix rather than the multiarch
  # CMAKE_INSTALL_LIBDIR: update-mime reads /usr/lib/mime/packages.
  install(FILES ${TARVEL_DESKTOP}/mailcap DESTINATION lib/mime/packages RENAME tarvel)
  install(CODE "
    set(TARVEL_ENTRY_TEMPLATE \"${TARVEL_DESKTOP}/tarvel.desktop.in\")
    set(TARVEL_ENTRY_OUTPUT \"${TARVEL_PACKAGE_TEXTS}/tarvel.desktop\")
    set(TARVEL_WRAPPER \"${TARVEL_WRAPPER_DIR}/desktop-run\")
    set(TARVEL_APPLICATIONS \"${CMAKE_INSTALL_DATADIR}/applications\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/desktop-entry.cmake\")")

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-modes.cmake)
  # The lines after the synopsis; each under 80 columns.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"tarvel reads JPEG, PNG and BMP pictures and writes an 8-bit RGBA PNG file
beside each one. Every pixel keeps its colour, and its alpha becomes the
brightest of its red, green and blue: black turns fully transparent, bright
colours stay opaque and dim parts become partly see-through.

It is made for artists and game or video makers who draw glows, sparks,
flames, smoke or particles on a black background and need them as
transparent overlays. It has no options: the files named on the command
line are converted one after another, and a file it cannot take is reported
and skipped.")
endif()

include(CPack)
