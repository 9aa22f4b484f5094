# Install rules (programs, sample settings, systemd units, README) and the Debian package that
# scripts/package-deb.sh builds with CPack.
include(GNUInstallDirs)

set(FLOWTAP_STATE_DIR "/var/lib/flowtap" CACHE PATH
    "Working folder of the services: config.ini and db/")
set(FLOWTAP_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/flowtap")
set(FLOWTAP_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE PATH
    "Where the systemd units go, relative to the install prefix or absolute")
# The socket's receive buffer, applied by postinst.
set(FLOWTAP_SYSCTL_DIR "lib/sysctl.d" CACHE PATH
    "Where the sysctl.d file goes, relative to the install prefix or absolute")
if(IS_ABSOLUTE "${FLOWTAP_SYSCTL_DIR}")
  set(FLOWTAP_SYSCTL_FILE "${FLOWTAP_SYSCTL_DIR}/60-flowtap.conf")
else()
  set(FLOWTAP_SYSCTL_FILE "${CMAKE_INSTALL_PREFIX}/${FLOWTAP_SYSCTL_DIR}/60-flowtap.conf")
endif()

# The plain units and the template units (one instance per working folder) share their service
# settings, kept once in <program>-service.body.in.
foreach(program flowtap flowpost)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/systemd/${program}-service.body.in body)
  string(TOUPPER ${program} upper)
  string(CONFIGURE "${body}" ${upper}_SERVICE_BODY @ONLY)
  foreach(unit ${program}.service ${program}@.service)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/systemd/${unit}.in
                   ${PROJECT_BINARY_DIR}/packaging/${unit} @ONLY)
  endforeach()
endforeach()
foreach(script postinst conffiles)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in
                 ${PROJECT_BINARY_DIR}/packaging/debian/${script} @ONLY)
endforeach()
file(COPY ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
     DESTINATION ${PROJECT_BINARY_DIR}/packaging/debian)

install(TARGETS flowtap flowpost flowstat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The sample for a run by hand, and the settings of the services, which postinst copies into
# the working folder on first install.
install(FILES ${PROJECT_SOURCE_DIR}/config.sample.ini
              ${CMAKE_CURRENT_LIST_DIR}/config.service.ini
        DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/flowtap)
install(FILES ${PROJECT_BINARY_DIR}/packaging/flowtap.service
              ${PROJECT_BINARY_DIR}/packaging/flowpost.service
              ${PROJECT_BINARY_DIR}/packaging/flowtap@.service
              ${PROJECT_BINARY_DIR}/packaging/flowpost@.service
        DESTINATION ${FLOWTAP_SYSTEMD_UNIT_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/sysctl/60-flowtap.conf DESTINATION ${FLOWTAP_SYSCTL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The manual pages, kept in scdoc's markup (packaging/man/*.scd) and made at build time,
# compressed as Debian wants them.
find_program(FLOWTAP_SCDOC scdoc)
set(FLOWTAP_MAN_PAGES flowtap.1 flowpost.1 flowstat.1 config.ini.5)
if(FLOWTAP_SCDOC)
  set(made_pages)
  foreach(page ${FLOWTAP_MAN_PAGES})
    set(source ${CMAKE_CURRENT_LIST_DIR}/man/${page}.scd)
    set(made ${PROJECT_BINARY_DIR}/packaging/man/${page}.gz)
    add_custom_command(OUTPUT ${made}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/man
                       COMMAND sh -c "'${FLOWTAP_SCDOC}' < '${source}' | gzip -9n > '${made}'"
                       DEPENDS ${source} VERBATIM)
    list(APPEND made_pages ${made})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    install(FILES ${made} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${made_pages})
else()
  message(WARNING "scdoc not found: the manual pages are not made (scripts/install-deps.sh installs it)")
endif()
# For Prometheus and Grafana: the scrape config (which names the rules at /usr/share/flowtap, the
# package's place), the alert rules and the dashboard.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/monitoring/prometheus.yml
              ${CMAKE_CURRENT_LIST_DIR}/monitoring/flowtap-alerts.yml
              ${CMAKE_CURRENT_LIST_DIR}/monitoring/grafana-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/flowtap)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flowtap)
set(CPACK_PACKAGE_VERSION "${FLOWTAP_PACKAGE_VERSION}")
if(NOT CPACK_PACKAGE_VERSION)
  set(CPACK_PACKAGE_VERSION "0.1.0")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "NetFlow collector (flowtap) and HTTPS uploader (flowpost) with systemd units")
set(CPACK_PACKAGE_DESCRIPTION
    "flowtap receives NetFlow v1/v5/v9, IPFIX and sFlow exports over UDP and keeps\nthem in a local SQLite file; flowpost forwards each stored export as JSON\nover HTTPS, or to Kafka, and deletes it once accepted.")
# Who answers for the package; a distributor sets its own (-DFLOWTAP_MAINTAINER=...).
set(FLOWTAP_MAINTAINER "flowtap developers <flowtap@example.org>" CACHE STRING
    "The Debian package's Maintainer")
set(CPACK_PACKAGE_CONTACT "${FLOWTAP_MAINTAINER}")
# Debian's changelog and copyright, which every package carries in its doc folder.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
                   COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/packaging/debian/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
              ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/debian/postinst
    ${PROJECT_BINARY_DIR}/packaging/debian/prerm
    ${PROJECT_BINARY_DIR}/packaging/debian/postrm
    ${PROJECT_BINARY_DIR}/packaging/debian/conffiles)
include(CPack)
