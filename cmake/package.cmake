# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package (cpack -G DEB in the build folder): the files of `cmake --install`
# under /usr, its library dependencies found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VENDOR "Kelvane")
set(CPACK_PACKAGE_CONTACT "Kelvane developers <dev@kelvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GOST electronic signatures for web pages")
set(CPACK_PACKAGE_DESCRIPTION
    "Lets web pages make and check Russian GOST electronic signatures: the\n"
    "native-messaging host Tarvel for Chrome, Chromium and Firefox with its\n"
    "browser extension and page library, the NPAPI and ActiveX plug-ins\n"
    "Mirelk.so (signing) and Dunvar.so (its updater), the certificate tool\n"
    "certstore and the cryptographic library crypto.so on OpenSSL and its\n"
    "GOST engine.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/bin)
# crypto.so loads the engine by its path, so no linker dependency names it. It opens libcurl
# on first use too; libcurl4 comes in through the updater plug-in, which links it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libengine-gost-openssl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/tools/package/postinst
                                      ${PROJECT_SOURCE_DIR}/tools/package/prerm
                                      ${PROJECT_SOURCE_DIR}/tools/package/postrm
                                      ${PROJECT_SOURCE_DIR}/tools/package/conffiles)
# The package alone registers the host for every user and gives Firefox the add-on (files only
# the package installs; tools/package/system-files.cmake.in).
configure_file(${PROJECT_SOURCE_DIR}/tools/package/system-files.cmake.in
               ${PROJECT_BINARY_DIR}/system-files.cmake @ONLY)
set(CPACK_INSTALL_SCRIPTS ${PROJECT_BINARY_DIR}/system-files.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# What a Debian package carries besides the programs: copyright, changelog, README.
set(kv_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/tools/package/changelog
                OUTPUT_FILE ${kv_changelog})
install(FILES ${PROJECT_SOURCE_DIR}/tools/package/copyright ${kv_changelog}
              ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/requests.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The manual pages, compressed as Debian wants them.
foreach(page Tarvel.1 certstore.1)
  set(kv_page ${PROJECT_BINARY_DIR}/man/${page}.gz)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
  execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/${page} OUTPUT_FILE ${kv_page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page})
  install(FILES ${kv_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
include(CPack)
