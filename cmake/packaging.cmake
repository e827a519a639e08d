# Release packages through CPack: on Windows a zip with tarvel.exe and a short
# read-me (tarvel-<version>-win64.zip), on Linux a .deb that installs tarvel
# into bin.
set(CPACK_PACKAGE_NAME tarvel)
set(CPACK_PACKAGE_VENDOR "tarvel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Turns pictures drawn on black into RGBA PNG files whose alpha is their brightness")
set(CPACK_PACKAGE_CONTACT "tarvel maintainers <maintainers@tarvel.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tarvel.example")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/readme-windows.txt
          DESTINATION . RENAME README.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tarvel-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
