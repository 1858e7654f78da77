# Installing on Linux: the programs into bin, their man pages (kept beside
# each program's code, compressed as Debian wants them), bash completion for
# korvelupdate, and the README. `--target package` makes a Debian package.
#
# On Windows: the dialog program and the command-line program side by side.
# Windows does not tell names apart by letter case, so the console program
# cannot be korvelupdate.exe beside KorvelUpdate.exe: it is korvelupdate.com,
# which a console runs when the user types korvelupdate (.COM comes before
# .EXE in the search order).
if(WIN32)
  install(TARGETS KorvelUpdate RUNTIME DESTINATION .)
  install(PROGRAMS $<TARGET_FILE:korvelupdate> DESTINATION . RENAME korvelupdate.com)
  return()
endif()

include(GNUInstallDirs)

set(_programs korvelupdate)
set(_pages ${PROJECT_SOURCE_DIR}/src/cli/korvelupdate.1)
if(TARGET korvelpack)
  list(APPEND _programs korvelpack)
  list(APPEND _pages ${PROJECT_SOURCE_DIR}/tools/pack/korvelpack.1)
endif()
if(TARGET korvel-sim)
  list(APPEND _programs korvel-sim)
  list(APPEND _pages ${PROJECT_SOURCE_DIR}/tools/sim/korvel-sim.1)
endif()
if(TARGET korvel-line)
  list(APPEND _programs korvel-line)
  list(APPEND _pages ${PROJECT_SOURCE_DIR}/tools/line/korvel-line.1)
endif()
install(TARGETS ${_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(_compressed)
foreach(page ${_pages})
  get_filename_component(_name ${page} NAME)
  set(_gz ${CMAKE_BINARY_DIR}/man/${_name}.gz)
  # -n: no name or time stamp inside, so the same page gives the same bytes.
  add_custom_command(OUTPUT ${_gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND gzip -9n -c ${page} > ${_gz}
                     DEPENDS ${page} VERBATIM)
  list(APPEND _compressed ${_gz})
endforeach()
add_custom_target(korvel_man_pages ALL DEPENDS ${_compressed})
install(FILES ${_compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/src/cli/korvelupdate.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME korvelupdate)
# Debian keeps a package's documents under the package's name.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvelupdate)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvelupdate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KorvelUpdate developers")
set(CPACK_PACKAGE_CONTACT "KorvelUpdate developers <korvelupdate@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for KORVEL timing devices")
set(CPACK_PACKAGE_DESCRIPTION "korvelupdate updates the firmware of the KORVEL club station (ZMS),
the loft clock (TQD) and its WEX module over a serial port or a TCP
serial server. The package also holds korvelpack, which builds and
inspects update packages, korvel-sim, a device simulator, and
korvel-line, a serial line emulator.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the linked libraries (libc6, libstdc++6, libgcc-s1).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
