# Runs at install time (install(SCRIPT)): writes the systemd user unit with
# ExecStart= the server under the prefix being installed to. Set before it:
# TARVEL_UNIT_IN (the template), TARVEL_UNIT_OUT (the file written) and
# TARVEL_LIBEXECDIR (relative to the prefix).
if(IS_ABSOLUTE "${TARVEL_LIBEXECDIR}")
  set(exec "${TARVEL_LIBEXECDIR}/TarvelSMSManager/TarvelSMSManager")
else()
  set(exec "${CMAKE_INSTALL_PREFIX}/${TARVEL_LIBEXECDIR}/TarvelSMSManager/TarvelSMSManager")
endif()
# A unit file takes "%%" for "%" and "$$" for "$"; the path goes in double
# quotes, so that blanks in it are kept.
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "$" "$$" exec "${exec}")
set(TARVEL_UNIT_EXEC "\"${exec}\"")
configure_file("${TARVEL_UNIT_IN}" "${TARVEL_UNIT_OUT}" @ONLY)
