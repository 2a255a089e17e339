# What `cmake --install` puts in place, and the Debian package made from it by CPack.
include(GNUInstallDirs)
find_program(QV_GZIP gzip REQUIRED)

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

# The changelog's newest entry names the version being built; a release bumps both.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog qv_changelog_head LIMIT_COUNT 1)
if(NOT qv_changelog_head MATCHES "^quorvane \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${qv_changelog_head}\", "
                      "not with an entry for version ${PROJECT_VERSION}")
endif()

# The manual page and the changelog are installed compressed, as Debian wants them
# (gzip -9n: the best compression, and no name or time stamp, so the bytes are reproducible).
configure_file(${PROJECT_SOURCE_DIR}/docs/quorvane.1 ${PROJECT_BINARY_DIR}/quorvane.1 @ONLY)
set(qv_compressed)
foreach(pair "quorvane.1|${PROJECT_BINARY_DIR}/quorvane.1"
             "changelog|${PROJECT_SOURCE_DIR}/packaging/changelog")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  set(out ${PROJECT_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/compressed
    COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${QV_GZIP} ${source} ${out}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND qv_compressed ${out})
endforeach()
add_custom_target(completions ALL DEPENDS ${qv_completion_files} ${qv_compressed})

install(FILES ${PROJECT_BINARY_DIR}/compressed/quorvane.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/compressed/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/invite-code.yaml
              ${PROJECT_SOURCE_DIR}/examples/litestream.yml
              ${PROJECT_SOURCE_DIR}/examples/litestream-s3.yml
              ${PROJECT_SOURCE_DIR}/ops/systemd/litestream.service
              ${PROJECT_SOURCE_DIR}/ops/systemd/quorvane-heartbeat.service
              ${PROJECT_SOURCE_DIR}/ops/systemd/quorvane-heartbeat.timer
              ${PROJECT_SOURCE_DIR}/ops/systemd/quorvane-watchdog.service
              ${PROJECT_SOURCE_DIR}/ops/systemd/quorvane-watchdog.timer
              ${PROJECT_SOURCE_DIR}/ops/systemd/quorvane-refresh.service
              ${PROJECT_SOURCE_DIR}/ops/systemd/quorvane-refresh.timer
              ${PROJECT_SOURCE_DIR}/ops/systemd/s3-keys.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The scripts the units run, on the primary and on each introducer node: executable, as Debian
# allows for an example.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/ops/refresh-replica.sh
                 ${PROJECT_SOURCE_DIR}/ops/heartbeat.sh
                 ${PROJECT_SOURCE_DIR}/ops/replica-watchdog.sh
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# What both the refresh and the watchdog read of Litestream, sourced from their own folder.
install(FILES ${PROJECT_SOURCE_DIR}/ops/litestream-replicas.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${QV_COMPLETIONS}/quorvane.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorvane)
install(FILES ${QV_COMPLETIONS}/quorvane.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d RENAME quorvane.fish)
# zsh: Debian's zsh reads packaged functions from /usr/share/zsh/vendor-completions, while a zsh
# looks in <prefix>/share/zsh/site-functions for everything installed under another prefix
# (/usr/local among them). The prefix is only known at install time: `cmake --install
# --prefix` and CPack (which installs into /usr) both set it then.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/*$\")
    set(qv_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
  else()
    set(qv_zsh_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
  endif()
  file(INSTALL DESTINATION \"\${qv_zsh_dir}\" TYPE FILE RENAME _quorvane
       FILES \"${QV_COMPLETIONS}/quorvane.zsh\")
")

# The package's lintian overrides (only under /usr, the package's prefix: elsewhere lintian never
# reads them), and the sections Debian's dh_strip removes beside CPack's plain strip.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/*$\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
         TYPE FILE RENAME quorvane FILES \"${PROJECT_SOURCE_DIR}/cmake/quorvane.lintian-overrides\")
  endif()
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quorvane\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "quorvane developers")
# A project address, not a person's; .invalid is a reserved domain that never resolves.
set(CPACK_PACKAGE_CONTACT "quorvane developers <maintainers@quorvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
file(READ ${PROJECT_SOURCE_DIR}/packaging/description CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The runtime dependencies are read off the libraries the binary really links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
