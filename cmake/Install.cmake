# What `cmake --install` puts where, in components a packager can install one by one
# (`cmake --install BUILD --component NAME`, with DESTDIR for a staging root):
#   module  libKorvalo.so into KORVALO_FIREBIRD_UDF_DIR, where Firebird loads external functions,
#           and libKorvaloUdr.so into KORVALO_FIREBIRD_UDR_DIR (its plugins/udr)
#   sql     the SQL scripts of sql/ into ${CMAKE_INSTALL_DATADIR}/korvalo/sql
#   tools   korvalo-send, korvalo-token and korvalo-check into ${CMAKE_INSTALL_BINDIR}, their
#           manual pages into sections 1 (korvalo-send) and 8
#   doc     README and an example Korvalo.conf into ${CMAKE_INSTALL_DOCDIR}(/examples); nothing
#           is ever installed into /etc: the library creates /etc/Korvalo.conf at its first call
# Included by the top-level CMakeLists.txt after the targets exist.

# The Firebird module directory is Firebird's, not ours, so it is an absolute path outside the
# install prefix. Default: what the installed Firebird development files say (fb_config
# --udfdir), else the multiarch directory of a Firebird that is installed, else Firebird's own
# layout under /opt/firebird.
if(NOT DEFINED KORVALO_FIREBIRD_UDF_DIR)
  find_program(KORVALO_FB_CONFIG fb_config)
  mark_as_advanced(KORVALO_FB_CONFIG)
  set(udf_dir "")
  if(KORVALO_FB_CONFIG)
    execute_process(COMMAND ${KORVALO_FB_CONFIG} --udfdir OUTPUT_VARIABLE udf_dir
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT udf_dir AND CMAKE_LIBRARY_ARCHITECTURE)
    file(GLOB udf_candidates LIST_DIRECTORIES true
         /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/firebird/*/UDF)
    if(udf_candidates)
      list(SORT udf_candidates COMPARE NATURAL ORDER DESCENDING)
      list(GET udf_candidates 0 udf_dir)
    endif()
  endif()
  if(NOT udf_dir)
    set(udf_dir /opt/firebird/UDF)
  endif()
endif()
set(KORVALO_FIREBIRD_UDF_DIR "${udf_dir}" CACHE PATH
    "Firebird's module directory for external functions, where cmake --install puts libKorvalo.so")
message(STATUS "Firebird module directory (KORVALO_FIREBIRD_UDF_DIR): ${KORVALO_FIREBIRD_UDF_DIR}")

# cmake --install writes a new file instead of overwriting the old one in place, so a server
# that has the old module mapped keeps running on it; the next server start loads the new one.
install(TARGETS Korvalo LIBRARY DESTINATION ${KORVALO_FIREBIRD_UDF_DIR} COMPONENT module)

# libKorvaloUdr.so goes into the UDR plug-in directory of the same Firebird (plugins/udr beside
# UDF/), which the engine reads whatever UdfAccess says.
get_filename_component(udr_default "${KORVALO_FIREBIRD_UDF_DIR}" DIRECTORY)
set(KORVALO_FIREBIRD_UDR_DIR "${udr_default}/plugins/udr" CACHE PATH
    "Firebird's UDR plug-in directory, where cmake --install puts libKorvaloUdr.so")
install(TARGETS KorvaloUdr LIBRARY DESTINATION ${KORVALO_FIREBIRD_UDR_DIR} COMPONENT module)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/sql/ DESTINATION ${CMAKE_INSTALL_DATADIR}/korvalo/sql
        COMPONENT sql FILES_MATCHING PATTERN "*.sql")

install(TARGETS korvalo-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvalo-send.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
# An installed korvalo-send finds the module where the module component put it.
target_compile_definitions(korvalo-send PRIVATE
  KORVALO_INSTALLED_MODULE="${KORVALO_FIREBIRD_UDF_DIR}/libKorvalo.so"
  KORVALO_VERSION="${PROJECT_VERSION}")

install(FILES ${PROJECT_SOURCE_DIR}/packaging/Korvalo.conf.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT doc)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)

# korvalo-token: the program and its manual page (section 8) with the tools; its systemd unit
# into the unit directory of the prefix (component service), naming the installed program.
install(TARGETS korvalo-token RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvalo-token.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tools)
set(KORVALO_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH
    "where cmake --install puts the systemd units")
file(READ ${PROJECT_SOURCE_DIR}/packaging/korvalo-token.service token_unit)
string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/" token_unit "${token_unit}")
file(WRITE ${PROJECT_BINARY_DIR}/units/korvalo-token.service "${token_unit}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/korvalo-token.service)
install(FILES ${PROJECT_BINARY_DIR}/units/korvalo-token.service
        DESTINATION ${KORVALO_SYSTEMD_UNIT_DIR} COMPONENT service)

# korvalo-check (component tools): the administrator's check of settings, files and relay.
install(TARGETS korvalo-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvalo-check.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tools)
