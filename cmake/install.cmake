# What `cmake --install` puts in place, and the Debian package made from it by CPack.
include(GNUInstallDirs)

# The completion scripts come from the program itself, so they always match its commands.
set(QV_COMPLETIONS ${PROJECT_BINARY_DIR}/completions)
set(qv_completion_files)
foreach(shell bash zsh fish)
  set(out ${QV_COMPLETIONS}/quorvane.${shell})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_COMPLETIONS}
    COMMAND sh -c "\"$0\" completion ${shell} > \"$1\"" $<TARGET_FILE:quorvane> ${out}
    DEPENDS quorvane
    COMMENT "Generating the ${shell} completion script"
    VERBATIM)
  list(APPEND qv_completion_files ${out})
endforeach()
add_custom_target(completions ALL DEPENDS ${qv_completion_files})

configure_file(${PROJECT_SOURCE_DIR}/docs/quorvane.1 ${PROJECT_BINARY_DIR}/quorvane.1 @ONLY)

install(FILES ${PROJECT_BINARY_DIR}/quorvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QV_COMPLETIONS}/quorvane.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorvane)
install(FILES ${QV_COMPLETIONS}/quorvane.zsh
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions RENAME _quorvane)
install(FILES ${QV_COMPLETIONS}/quorvane.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d RENAME quorvane.fish)

set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "quorvane developers")
set(CPACK_PACKAGE_CONTACT "quorvane developers <quorvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The runtime dependencies are read off the libraries the binary really links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
