# What `cmake --install` puts under its prefix, and the Debian package made of it (CPack).
#
#   bin/                          the programs and stimora-setup-check
#   share/stimora/                the data the programs find beside their bin folder
#                                 (platform/data_folder.h): examples/, help/stimorah.txt
#   share/doc/stimora/README.md
#   share/man/man1/               stimora.1.gz, tickwise.1.gz, stimora-setup-check.1.gz
#   share/applications/           the desktop entries
#   share/icons/hicolor/          their icons, SVG and PNG
#   lib/udev/rules.d/             the device rule for the stimora group
#   etc/security/limits.d/        its real-time limits (/etc itself for the prefix /usr)

# The installed programs: a program added to the build is added here. One not built in this
# tree (the monitor while it is on its own branch) is left out.
set(STIMORA_PROGRAMS stimora tickwise stimora-monitor)
# Folders of the repository installed under share/stimora as they are.
set(STIMORA_DATA_FOLDERS examples)

set(stimora_data share/stimora)
set(stimora_generated ${CMAKE_BINARY_DIR}/install)

foreach(program IN LISTS STIMORA_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/stimora-setup-check DESTINATION bin)

foreach(folder IN LISTS STIMORA_DATA_FOLDERS)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${folder}/ DESTINATION ${stimora_data}/${folder})
endforeach()

# The help text that Help opens: README's part on running experiments.
add_custom_command(
  OUTPUT ${stimora_generated}/stimorah.txt
  COMMAND ${CMAKE_COMMAND} -DREADME=${CMAKE_SOURCE_DIR}/README.md -DOUT=${stimora_generated}/stimorah.txt
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/help_text.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/cmake/help_text.cmake
  COMMENT "Help text from README.md")
install(FILES ${stimora_generated}/stimorah.txt DESTINATION ${stimora_data}/help)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/stimora)

# Manual pages: troff kept by hand with the version filled in, compressed.
set(stimora_man_pages stimora tickwise stimora-setup-check)
set(stimora_man_outputs "")
foreach(page IN LISTS stimora_man_pages)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${page}.1.in ${stimora_generated}/man/${page}.1 @ONLY)
  add_custom_command(
    OUTPUT ${stimora_generated}/man/${page}.1.gz
    COMMAND gzip -9nc ${stimora_generated}/man/${page}.1 > ${stimora_generated}/man/${page}.1.gz
    DEPENDS ${stimora_generated}/man/${page}.1
    COMMENT "Manual page ${page}(1)")
  list(APPEND stimora_man_outputs ${stimora_generated}/man/${page}.1.gz)
  install(FILES ${stimora_generated}/man/${page}.1.gz DESTINATION share/man/man1)
endforeach()

# Desktop entries, with their icons drawn as SVG and rendered to PNG.
find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (Debian package librsvg2-bin) renders the icons: run scripts/setup")
endif()
set(stimora_icon_sizes 48 256)
set(stimora_icon_outputs "")
foreach(program stimora tickwise)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/desktop/${program}.desktop DESTINATION share/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/${program}.svg DESTINATION share/icons/hicolor/scalable/apps)
  foreach(size IN LISTS stimora_icon_sizes)
    set(png ${stimora_generated}/icons/${size}/${program}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stimora_generated}/icons/${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${CMAKE_SOURCE_DIR}/packaging/icons/${program}.svg
      DEPENDS ${CMAKE_SOURCE_DIR}/packaging/icons/${program}.svg
      COMMENT "Icon ${program} ${size}x${size}")
    list(APPEND stimora_icon_outputs ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
endforeach()

add_custom_target(install_files ALL DEPENDS ${stimora_generated}/stimorah.txt ${stimora_man_outputs}
                                            ${stimora_icon_outputs})
# Everything that is installed, built without the tests (scripts/package builds this).
add_custom_target(installed_files)
add_dependencies(installed_files install_files)
foreach(program IN LISTS STIMORA_PROGRAMS)
  if(TARGET ${program})
    add_dependencies(installed_files ${program})
  endif()
endforeach()

# Lab set-up: the device rule, and the limits, which pam_limits reads from /etc only.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lab/60-stimora.rules DESTINATION lib/udev/rules.d)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(stimora_etc /etc)
  else()
    set(stimora_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL DESTINATION \"\${stimora_etc}/security/limits.d\" TYPE FILE
       FILES \"${CMAKE_SOURCE_DIR}/packaging/lab/stimora.conf\")
")

# The Debian package: stimora_VERSION_amd64.deb, its library dependencies computed by
# dpkg-shlibdeps; acl (the device rule's setfacl) and passwd (groupadd) are programs it runs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stimora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Stimora")
set(CPACK_PACKAGE_CONTACT "Stimora developers <stimora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reaction-time experiments locked to the display refresh")
set(CPACK_PACKAGE_DESCRIPTION
    "Stimora runs reaction-time experiments: timed text, pictures, video and
sound frame-locked to the display refresh, responses timed to the
millisecond, results files. Tickwise measures the machine's display, timers,
sound latency and devices and stores the tuned values Stimora needs. The
package adds a stimora group, device access and real-time limits for it,
and stimora-setup-check.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "acl, passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install runs with CMAKE_INSTALL_PREFIX /usr into a staging DESTDIR, so the limits go to /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

add_subdirectory(tests/package)
