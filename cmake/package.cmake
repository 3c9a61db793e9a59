# The Debian package: scripts/make-deb.sh configures a build for /usr and runs
# `cpack -G DEB`, which gives pixtrim_<version>_<arch>.deb with the library dependencies
# dpkg-shlibdeps finds.
# Debian wants an address for the maintainer; the project has none of its own, so this one
# follows the application id. A packager sets theirs.
set(PIXTRIM_PACKAGER "The Pixtrim project <pixtrim@pixtrim.github.io>" CACHE STRING
  "Maintainer of the Debian package: Name <address>")

# The licence and the history, where Debian keeps them for every package.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
execute_process(COMMAND date -u -R -d "${PIXTRIM_RELEASE_DATE} 12:00"
  OUTPUT_VARIABLE PIXTRIM_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(pixtrim_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_dependencies(pixtrim pixtrim_changelog)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pixtrim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PIXTRIM_PACKAGER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs Qt's X11 platform plugin, which no library links; Wayland's plugin, Qt's
# own translations and a Chinese font are wanted but not needed.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, qt6-translations-l10n, fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make smaller copies of photos and pictures")
set(CPACK_PACKAGE_DESCRIPTION "Pixtrim makes smaller copies of pictures for sharing, mailing and the
web: each copy's longer side becomes the size chosen, beside its source or
in a chosen folder, in the source's format or as JPEG, PNG, WebP, HEIC,
AVIF or JPEG XL. It reads JPEG, PNG, WebP, HEIC, AVIF, JPEG XL, TIFF, GIF,
BMP, JPEG 2000 and more.
.
The window (English or Chinese, after the desktop's language) takes
dropped files and folders; the pixtrim command does the same from a
terminal; Dolphin and Nemo get its presets in their menus, Nautilus and
Thunar with pixtrim --install-file-manager-actions.")
# Dolphin takes a service menu only when it is executable, though it is no program.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME pixtrim)
endif()
include(CPack)
