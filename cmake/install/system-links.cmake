# Component "system-links": makes the installed folder known to the desktop
# and to systemd. The desktop entry and the icons are linked into /usr/share;
# the user unit is copied into /usr/lib/systemd/user (systemd wants unit
# files there, not links to elsewhere). Always part of the .deb; by hand:
#   sudo cmake --install build --component system-links
include(${SZ_INSTALL_DIR}/configure-entries.cmake)

function(sz_link target link)
  get_filename_component(folder "$ENV{DESTDIR}${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  message(STATUS "Linking: $ENV{DESTDIR}${link} -> ${CMAKE_INSTALL_PREFIX}/${target}")
  file(CREATE_LINK "${CMAKE_INSTALL_PREFIX}/${target}" "$ENV{DESTDIR}${link}" SYMBOLIC)
endfunction()

sz_link(share/applications/synczelcora.desktop /usr/share/applications/synczelcora.desktop)
sz_link(share/icons/hicolor/scalable/apps/synczelcora.svg /usr/share/icons/hicolor/scalable/apps/synczelcora.svg)
foreach(size IN LISTS SZ_ICON_SIZES)
  sz_link(share/icons/hicolor/${size}x${size}/apps/synczelcora.png
          /usr/share/icons/hicolor/${size}x${size}/apps/synczelcora.png)
endforeach()
file(INSTALL DESTINATION /usr/lib/systemd/user TYPE FILE FILES "${SZ_STAGE_DIR}/synczelcora.service")
