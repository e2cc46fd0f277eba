# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it: the
# viewer, the demo market, the man page (made from its scdoc source), bash completion and the
# README.
include(GNUInstallDirs)

find_program(SCDOC scdoc REQUIRED)
set(QUILLMERE_MAN_PAGE ${PROJECT_BINARY_DIR}/man/quillmere-tui.1)
add_custom_command(
  OUTPUT ${QUILLMERE_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${SCDOC} < ${PROJECT_SOURCE_DIR}/docs/man/quillmere-tui.1.scd > ${QUILLMERE_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/quillmere-tui.1.scd
  COMMENT "Making the quillmere-tui man page"
  VERBATIM)
add_custom_target(quillmere_man ALL DEPENDS ${QUILLMERE_MAN_PAGE})

install(TARGETS quillmere-tui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quillmere-sim)
  install(TARGETS quillmere-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${QUILLMERE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/quillmere-tui.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME quillmere-tui)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quillmere maintainers <maintainers@quillmere.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live Level II market depth of one stock in the terminal")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The dependencies are the shared libraries the binaries link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
