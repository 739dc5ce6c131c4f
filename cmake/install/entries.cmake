# Install-time step: writes the desktop entry and the systemd user unit for
# the prefix being installed to and installs them under it.
include(${SZ_INSTALL_DIR}/configure-entries.cmake)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
  FILES "${SZ_STAGE_DIR}/synczelcora.desktop")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
  FILES "${SZ_STAGE_DIR}/synczelcora.service")
