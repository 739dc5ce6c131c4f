# Installing SyncZelcora. The program keeps its settings file and its LOG
# folder beside the executable, so an installation is one self-contained
# folder (default /opt/synczelcora):
#   <prefix>/synczelcora                         the program
#   <prefix>/synczelcora.ini, synczelcora.db     written on first run (not by install)
#   <prefix>/libexec/first-run-defaults          writes them when missing
#   <prefix>/share/applications/synczelcora.desktop
#   <prefix>/share/icons/hicolor/<size>/apps/synczelcora.{png,svg}
#   <prefix>/lib/systemd/user/synczelcora.service   runs "synczelcora --headless"
# The optional component "system-links" (always in the .deb) links the desktop
# entry and the icons into /usr/share and puts the user unit into
# /usr/lib/systemd/user.
if(NOT TARGET synczelcora)
  return()
endif()

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/synczelcora CACHE PATH "Install folder" FORCE)
endif()

set(SZ_INSTALL_DIR ${CMAKE_CURRENT_LIST_DIR}/install)
# The program's icon is the window's own (globe with the upload arrow).
set(SZ_ICON_SVG ${CMAKE_SOURCE_DIR}/resources/globe_upload.svg)
set(SZ_ICON_SIZES 16 32 48 64 128 256)

# The PNG icons are drawn from the SVG at build time.
find_program(SZ_RSVG_CONVERT rsvg-convert REQUIRED)
set(sz_icon_pngs)
foreach(size IN LISTS SZ_ICON_SIZES)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/synczelcora.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${SZ_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${SZ_ICON_SVG}
    DEPENDS ${SZ_ICON_SVG}
    COMMENT "Drawing the ${size}x${size} icon" VERBATIM)
  list(APPEND sz_icon_pngs ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(icons ALL DEPENDS ${sz_icon_pngs})

install(TARGETS synczelcora RUNTIME DESTINATION .)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/first-run-defaults DESTINATION libexec)
install(FILES ${SZ_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps RENAME synczelcora.svg)

# The desktop entry and the user unit name the program by its full path, so
# they are written at install time for the prefix actually installed to.
install(CODE "set(SZ_INSTALL_DIR \"${SZ_INSTALL_DIR}\")
set(SZ_STAGE_DIR \"${CMAKE_BINARY_DIR}/install-entries\")
set(SZ_ICON_SIZES \"${SZ_ICON_SIZES}\")")
install(SCRIPT ${SZ_INSTALL_DIR}/entries.cmake)
install(CODE "set(SZ_INSTALL_DIR \"${SZ_INSTALL_DIR}\")
set(SZ_STAGE_DIR \"${CMAKE_BINARY_DIR}/install-entries\")
set(SZ_ICON_SIZES \"${SZ_ICON_SIZES}\")" COMPONENT system-links EXCLUDE_FROM_ALL)
install(SCRIPT ${SZ_INSTALL_DIR}/system-links.cmake COMPONENT system-links EXCLUDE_FROM_ALL)

# The Debian package: scripts/package builds build/synczelcora_<version>_amd64.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME synczelcora)
set(CPACK_PACKAGE_VENDOR "Zelcora")
set(CPACK_PACKAGE_CONTACT "SyncZelcora <synczelcora@zelcora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Envia os XML fiscais ao painel Zelcora (NF-e, NFC-e, CT-e, MDF-e)")
set(CPACK_PACKAGE_DESCRIPTION "SyncZelcora watches the folders where the invoicing software writes\nthe fiscal XML documents and delivers every new document to the\naccountant's Zelcora portal. Window with tray icon, or headless with\nthe systemd user unit synczelcora.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/synczelcora)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified system-links)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# passwd for the maintainer scripts (the first-run register is made by the
# program itself, --write-defaults), the Qt platform plugins (xcb for the
# window, offscreen) and Qt's own translations (the folder dialog in
# Portuguese) for the program.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, qt6-qpa-plugins, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(sz_deb_dir ${CMAKE_BINARY_DIR}/debian-scripts)
foreach(script postinst postrm)
  configure_file(${SZ_INSTALL_DIR}/${script}.in ${sz_deb_dir}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${sz_deb_dir}/postinst ${sz_deb_dir}/postrm)
include(CPack)
