# `cmake --install build [--prefix DIR]`: the binary, the example configuration
# and a systemd user unit whose ExecStart names the installed binary. The unit
# is written at install time so that it follows --prefix.
include(GNUInstallDirs)

install(TARGETS kestrane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES config/default.yaml DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrane
        RENAME config.yaml)

set(KESTRANE_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/kestrane.service.in)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(KESTRANE_BINARY \"\${prefix}/${CMAKE_INSTALL_BINDIR}/kestrane\")
  set(KESTRANE_EXAMPLE_CONFIG \"\${prefix}/${CMAKE_INSTALL_DATADIR}/kestrane/config.yaml\")
  set(unit_dir \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_DATADIR}/systemd/user\")
  message(STATUS \"Installing: \${unit_dir}/kestrane.service\")
  configure_file(\"${KESTRANE_UNIT_TEMPLATE}\" \"\${unit_dir}/kestrane.service\" @ONLY)
")
