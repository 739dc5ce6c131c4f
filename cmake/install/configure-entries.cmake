# Fills in the desktop entry and the user unit for CMAKE_INSTALL_PREFIX into
# SZ_STAGE_DIR. Both files name the program by its full path.
set(sz_exe "${CMAKE_INSTALL_PREFIX}/synczelcora")
if(sz_exe MATCHES "[\"'\\\\\n`$]")
  message(FATAL_ERROR "The install folder \"${CMAKE_INSTALL_PREFIX}\" holds a quote, backslash, dollar or line break; choose another.")
endif()
# "%" starts a field code in a desktop entry and a specifier in a unit.
string(REPLACE "%" "%%" sz_exe_escaped "${sz_exe}")
if(sz_exe MATCHES "[ \t]")
  set(sz_exe_escaped "\"${sz_exe_escaped}\"")
endif()
set(SZ_EXEC "${sz_exe_escaped}")
set(SZ_PREFIX "${CMAKE_INSTALL_PREFIX}")
string(REPLACE "%" "%%" SZ_PREFIX_ESCAPED "${CMAKE_INSTALL_PREFIX}")
configure_file(${SZ_INSTALL_DIR}/synczelcora.desktop.in ${SZ_STAGE_DIR}/synczelcora.desktop @ONLY)
configure_file(${SZ_INSTALL_DIR}/synczelcora.service.in ${SZ_STAGE_DIR}/synczelcora.service @ONLY)
