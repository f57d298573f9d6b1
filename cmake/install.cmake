# `cmake --install build [--prefix DIR]`: the binary, the example configuration
# and a systemd user unit whose ExecStart names the installed binary. The unit
# is written at install time so that it follows --prefix.
include(GNUInstallDirs)

install(TARGETS kestrane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES config/default.yaml DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrane
        RENAME config.yaml)

# The manual page, compressed as Debian wants it (gzip -9n: no name, no time
# stamp), and the bash completion.
set(KESTRANE_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${KESTRANE_MAN_DIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/kestrane.1 ${KESTRANE_MAN_DIR}/kestrane.1 COPYONLY)
execute_process(COMMAND gzip -9nf ${KESTRANE_MAN_DIR}/kestrane.1 RESULT_VARIABLE man_gzip_failed)
if(man_gzip_failed)
  message(FATAL_ERROR "gzip failed on ${KESTRANE_MAN_DIR}/kestrane.1")
endif()
install(FILES ${KESTRANE_MAN_DIR}/kestrane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/kestrane.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrane)

set(KESTRANE_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/kestrane.service.in)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(KESTRANE_BINARY \"\${prefix}/${CMAKE_INSTALL_BINDIR}/kestrane\")
  set(KESTRANE_EXAMPLE_CONFIG \"\${prefix}/${CMAKE_INSTALL_DATADIR}/kestrane/config.yaml\")
  set(unit_dir \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_DATADIR}/systemd/user\")
  message(STATUS \"Installing: \${unit_dir}/kestrane.service\")
  configure_file(\"${KESTRANE_UNIT_TEMPLATE}\" \"\${unit_dir}/kestrane.service\" @ONLY)
")
