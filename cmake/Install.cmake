# Install rules (cmake --install BUILD [--prefix DIR]).
#
# The server keeps ROZAzo.ini and ROZAzo.log beside its executable, so it gets
# a directory of its own, libexec/TarvelSMSManager, that the user who runs it
# must be able to write; the programs people type go to bin. After installing,
# each user registers the server once for activation on the session bus:
#   <prefix>/libexec/TarvelSMSManager/TarvelSMSManager -RegServer
# The systemd user unit goes to share/systemd/user, where a user's systemd
# finds it for the prefixes ~/.local, /usr/local and /usr.
include(GNUInstallDirs)

if(TARGET TarvelSMSManager)
  install(TARGETS TarvelSMSManager RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/TarvelSMSManager)

  # The unit's ExecStart= is the installed server, so it is written at install
  # time, when the prefix is known (--prefix may differ from the configured
  # one): cmake/WriteUnit.cmake.
  set(unit_out ${CMAKE_BINARY_DIR}/install/TarvelSMSManager.service)
  install(CODE "set(TARVEL_UNIT_IN \"${PROJECT_SOURCE_DIR}/resources/TarvelSMSManager.service.in\")
set(TARVEL_UNIT_OUT \"${unit_out}\")
set(TARVEL_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/WriteUnit.cmake)
  install(FILES ${unit_out} DESTINATION ${CMAKE_INSTALL_DATADIR}/systemd/user)
endif()
foreach(tool tarvelsms tarvelsms-devices gsm-modem-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The man pages' sources are built into pages of their own (cmake/Man.cmake).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PATTERN man EXCLUDE)
