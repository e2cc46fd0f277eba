# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it: the
# viewer, the recording exporter, the demo market, the man pages (made from their scdoc sources),
# bash completion and the README.
include(GNUInstallDirs)

find_program(SCDOC scdoc REQUIRED)
# Each program's man page, made from docs/man/<name>.1.scd.
set(QUILLMERE_MAN_PAGES "")
foreach(program quillmere-tui qmrec)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${SCDOC} < ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd > ${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd
    COMMENT "Making the ${program} man page"
    VERBATIM)
  list(APPEND QUILLMERE_MAN_PAGES ${page})
endforeach()
add_custom_target(quillmere_man ALL DEPENDS ${QUILLMERE_MAN_PAGES})

install(TARGETS quillmere-tui qmrec RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quillmere-sim)
  install(TARGETS quillmere-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${QUILLMERE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
