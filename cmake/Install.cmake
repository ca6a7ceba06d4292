# Install rules (cmake --install BUILD [--prefix DIR]).
#
# The server keeps ROZAzo.ini and ROZAzo.log beside its executable, so it gets
# a directory of its own, libexec/TarvelSMSManager, that the user who runs it
# must be able to write; the programs people type go to bin. After installing,
# each user registers the server once for activation on the session bus:
#   <prefix>/libexec/TarvelSMSManager/TarvelSMSManager -RegServer
include(GNUInstallDirs)

if(TARGET TarvelSMSManager)
  install(TARGETS TarvelSMSManager RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/TarvelSMSManager)
endif()
foreach(tool tarvelsms tarvelsms-devices gsm-modem-sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
