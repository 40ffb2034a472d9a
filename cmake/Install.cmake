# What `cmake --install` puts where, in components a packager can install one by one
# (`cmake --install BUILD --component NAME`, with DESTDIR for a staging root):
#   module  libKorvalo.so into KORVALO_FIREBIRD_UDF_DIR, where Firebird loads external functions,
#           and libKorvaloUdr.so into KORVALO_FIREBIRD_UDR_DIR (its plugins/udr)
#   sql     the SQL scripts of sql/ into ${CMAKE_INSTALL_DATADIR}/korvalo/sql
#   tools   korvalo-send, korvalo-outbox, korvalo-token and korvalo-check into
#           ${CMAKE_INSTALL_BINDIR}, their manual pages into sections 1 (korvalo-send,
#           korvalo-outbox) and 8
#   service the systemd units (korvalo-outbox, korvalo-token) into lib/systemd/system of the
#           prefix (which systemd reads for /usr and /usr/local) and the log's rotation rule
#           into KORVALO_LOGROTATE_DIR (/etc/logrotate.d: the only file below /etc)
#   doc     README and an example Korvalo.conf into ${CMAKE_INSTALL_DOCDIR}(/examples); the
#           library creates /etc/Korvalo.conf at its first call, scripts/setup-firebird.sh
#           before it
# Included by the top-level CMakeLists.txt after the targets exist.

# The Firebird module directory is Firebird's, not ours, so it is an absolute path outside the
# install prefix. Default, on Debian: the directory of the Firebird that scripts/setup-firebird.sh
# installs or finds (scripts/firebird-layout.sh: the installed server, else 3.0 on Debian 12 and
# 4.0 on Debian 13). Elsewhere: what `fb_config --udfdir` says when that is one absolute path
# (Firebird 4.0's fb_config prints its usage text, with exit 0, instead), else Firebird's own
# layout under /opt/firebird. A tool's answer is never taken unchecked into the cache.
if(NOT DEFINED KORVALO_FIREBIRD_UDF_DIR)
  set(udf_dir "")
  find_program(KORVALO_DPKG dpkg-query)
  mark_as_advanced(KORVALO_DPKG)
  if(KORVALO_DPKG)
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/firebird-layout.sh --all
                    RESULT_VARIABLE rc OUTPUT_VARIABLE layout ERROR_QUIET)
    if(rc EQUAL 0 AND layout MATCHES "(^|\n)FB_UDF_DIR=(/[^\n\t ]+)\n")
      set(udf_dir "${CMAKE_MATCH_2}")
    endif()
  endif()
  if(NOT udf_dir)
    find_program(KORVALO_FB_CONFIG fb_config)
    mark_as_advanced(KORVALO_FB_CONFIG)
    if(KORVALO_FB_CONFIG)
      execute_process(COMMAND ${KORVALO_FB_CONFIG} --udfdir RESULT_VARIABLE rc
                      OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND answer MATCHES "^/[^\n\t ]+$")
        set(udf_dir "${answer}")
      endif()
    endif()
  endif()
  if(NOT udf_dir)
    set(udf_dir /opt/firebird/UDF)
  endif()
endif()
set(KORVALO_FIREBIRD_UDF_DIR "${udf_dir}" CACHE PATH
    "Firebird's module directory for external functions, where cmake --install puts libKorvalo.so")
if(NOT IS_ABSOLUTE "${KORVALO_FIREBIRD_UDF_DIR}" OR KORVALO_FIREBIRD_UDF_DIR MATCHES "[\n\t ]")
  message(FATAL_ERROR "KORVALO_FIREBIRD_UDF_DIR must be one absolute path, not "
                      "\"${KORVALO_FIREBIRD_UDF_DIR}\"")
endif()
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

install(TARGETS korvalo-send korvalo-outbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvalo-send.1
              ${PROJECT_SOURCE_DIR}/packaging/korvalo-outbox.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# systemd units: the files of packaging/ name the programs in /usr/local/bin; the installed copy
# names the real ${CMAKE_INSTALL_FULL_BINDIR}.
set(KORVALO_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH
    "where cmake --install puts the systemd units")
set(KORVALO_LOGROTATE_DIR /etc/logrotate.d CACHE PATH
    "where cmake --install puts the rotation rule of /var/log/Korvalo.log")
function(korvalo_install_unit name)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/${name} unit)
  string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_FULL_BINDIR}/" unit "${unit}")
  file(WRITE ${PROJECT_BINARY_DIR}/units/${name} "${unit}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/packaging/${name})
  install(FILES ${PROJECT_BINARY_DIR}/units/${name} DESTINATION ${KORVALO_SYSTEMD_UNIT_DIR}
          COMPONENT service)
endfunction()
korvalo_install_unit(korvalo-outbox.service)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvalo.logrotate DESTINATION ${KORVALO_LOGROTATE_DIR}
        RENAME korvalo COMPONENT service)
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
korvalo_install_unit(korvalo-token.service)

# korvalo-check (component tools): the administrator's check of settings, files and relay.
install(TARGETS korvalo-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/korvalo-check.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tools)
