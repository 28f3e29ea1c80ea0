# Installation and the Debian packages: `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr makes koratel and koratel-gateway (packaging/check-packages.sh).
include(GNUInstallDirs)

set(koratel_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(koratel_generated ${PROJECT_BINARY_DIR}/packaging)
find_program(GZIP gzip REQUIRED)

# Dates for the changelog and help2man, taken from the one release date.
execute_process(COMMAND date -u -d "${KORATEL_RELEASE_DATE}" +%s
    OUTPUT_VARIABLE koratel_release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u -R -d "${KORATEL_RELEASE_DATE}"
    OUTPUT_VARIABLE KORATEL_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# koratel_gzip(target input output): man pages and changelogs go compressed, without a timestamp.
function(koratel_gzip target input output)
    add_custom_command(OUTPUT ${output}
        COMMAND ${GZIP} -9nc ${input} > ${output}
        DEPENDS ${input}
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# Documents that each package carries in its own doc directory.
string(SUBSTRING "${KORATEL_RELEASE_DATE}" 0 4 KORATEL_RELEASE_YEAR)
configure_file(${koratel_packaging}/copyright.in ${koratel_generated}/copyright @ONLY)
configure_file(${koratel_packaging}/changelog.in ${koratel_generated}/changelog @ONLY)
koratel_gzip(koratel_changelog ${koratel_generated}/changelog ${koratel_generated}/changelog.gz)

# The program: its binary, desktop entry and icons are installed by src/app.
configure_file(${PROJECT_SOURCE_DIR}/resources/org.example.koratel.metainfo.xml.in
    ${koratel_generated}/org.example.koratel.metainfo.xml @ONLY)
install(FILES ${koratel_generated}/org.example.koratel.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT koratel)
configure_file(${PROJECT_SOURCE_DIR}/docs/man/koratel.1.in ${koratel_generated}/koratel.1 @ONLY)
koratel_gzip(koratel_manpage ${koratel_generated}/koratel.1 ${koratel_generated}/koratel.1.gz)
install(FILES ${koratel_generated}/koratel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT koratel)
install(FILES ${koratel_generated}/copyright ${koratel_generated}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/koratel COMPONENT koratel)
set(koratel_components koratel)

if(KORATEL_BUILD_SERVER)
    # The unit lives where Debian 12 keeps packaged units; outside a /usr install it stays under
    # the prefix, so that a developer's `cmake --install` leaves the system alone.
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        set(KORATEL_SYSTEMD_UNITDIR /lib/systemd/system)
    else()
        set(KORATEL_SYSTEMD_UNITDIR lib/systemd/system)
    endif()
    set(KORATEL_GATEWAY_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/koratel-gateway)

    install(TARGETS koratel-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT gateway)
    configure_file(${koratel_packaging}/gateway/koratel-gateway.service.in
        ${koratel_generated}/koratel-gateway.service @ONLY)
    install(FILES ${koratel_generated}/koratel-gateway.service
        DESTINATION ${KORATEL_SYSTEMD_UNITDIR} COMPONENT gateway)
    install(FILES ${koratel_packaging}/gateway/koratel-gateway.conf
        DESTINATION ${KORATEL_GATEWAY_CONFDIR} COMPONENT gateway)
    install(FILES ${koratel_packaging}/gateway/nginx-site.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/koratel-gateway/examples COMPONENT gateway)
    install(FILES ${koratel_generated}/copyright ${koratel_generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/koratel-gateway COMPONENT gateway)

    # The man page is made from --help, so the two never disagree; the include file adds what
    # --help leaves out.
    find_program(HELP2MAN help2man)
    if(HELP2MAN)
        set(manpage ${koratel_generated}/koratel-gateway.8)
        set(include ${PROJECT_SOURCE_DIR}/docs/man/koratel-gateway.h2m)
        set(help ${koratel_generated}/help/koratel-gateway)
        file(GENERATE OUTPUT ${help} INPUT ${PROJECT_SOURCE_DIR}/docs/man/koratel-gateway-help.in
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        add_custom_command(OUTPUT ${manpage}
            COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${koratel_release_epoch} ASAN_OPTIONS=detect_leaks=0
                ${HELP2MAN} --section=8 --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
                --include=${include} --output=${manpage} ${help}
            DEPENDS koratel-gateway ${include} ${PROJECT_SOURCE_DIR}/docs/man/koratel-gateway-help.in
            VERBATIM)
        koratel_gzip(koratel_gateway_manpage ${manpage} ${manpage}.gz)
        install(FILES ${manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT gateway)
    else()
        message(STATUS "help2man not found: no koratel-gateway(8) man page")
    endif()
    list(APPEND koratel_components gateway)
endif()

# One build, one package per component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME koratel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${KORATEL_AUTHOR_NAME}")
set(CPACK_PACKAGE_CONTACT "${KORATEL_AUTHOR_NAME} <${KORATEL_AUTHOR_EMAIL}>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The unit and the configuration have absolute destinations: stage them, never the real /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${koratel_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_KORATEL_PACKAGE_NAME koratel)
# libcurl, which the program loads while it runs (src/gateway/browser/internal/CurlLibrary.h), so
# that shlibdeps cannot see it; and the window's look-alike faces (see src/app/Fonts.cpp).
set(CPACK_DEBIAN_KORATEL_PACKAGE_DEPENDS
    "libcurl4 (>= 7.88), fonts-comic-neue, fonts-dejavu-core, fonts-dejavu-extra, fonts-liberation")
# A build that sends through the local gateway wants it installed too.
if(KORATEL_GATEWAY_URL MATCHES "^http://(127\\.0\\.0\\.1|localhost):8629/")
    set(CPACK_DEBIAN_KORATEL_PACKAGE_RECOMMENDS "koratel-gateway")
else()
    set(CPACK_DEBIAN_KORATEL_PACKAGE_SUGGESTS "koratel-gateway")
endif()
set(CPACK_COMPONENT_KORATEL_DESCRIPTION "send a short text message through an SMS web gateway
Koratel sends a short text message (SMS) to an 11-digit mobile number
through an SMS web gateway. You type a sender number, a receiver number and a
message of at most 125 characters into one small window; Koratel fills in the
gateway's web form with a small built-in browser and tells you when the
gateway answers that the message was sent.")

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME koratel-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SUGGESTS "kannel")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${koratel_packaging}/gateway/conffiles
    ${koratel_packaging}/gateway/postinst
    ${koratel_packaging}/gateway/prerm
    ${koratel_packaging}/gateway/postrm)
set(CPACK_COMPONENT_GATEWAY_DESCRIPTION "reference SMS web gateway for Koratel
A small SMS web gateway that serves the send page Koratel fills in. It checks
each message, stores it in an SQLite outbox or hands it to Kannel's sendsms
interface, and tells the browser whether the message was sent.
It runs as a systemd service under its own system user, listening on
127.0.0.1:8629 by default.")

include(CPack)

# Quick versions of the package check's file checks, and a send with the packaged gateway
# settings, so that a setting the gateway no longer knows shows up in the ordinary suite.
if(BUILD_TESTING)
    find_program(APPSTREAMCLI appstreamcli)
    if(APPSTREAMCLI)
        add_test(NAME AppStreamMetainfo
            COMMAND ${APPSTREAMCLI} validate --no-net ${koratel_generated}/org.example.koratel.metainfo.xml)
    endif()
    find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
    if(DESKTOP_FILE_VALIDATE)
        # desktop-file-validate passes warnings; any output fails here.
        add_test(NAME DesktopEntry COMMAND ${DESKTOP_FILE_VALIDATE} ${PROJECT_SOURCE_DIR}/resources/koratel.desktop)
        set_tests_properties(DesktopEntry PROPERTIES FAIL_REGULAR_EXPRESSION ".")
    endif()
    if(KORATEL_BUILD_SERVER)
        # packaging/check-packages.sh runs this test against the installed gateway.
        if(NOT TARGET TestEndToEnd)
            message(FATAL_ERROR "The package check needs the end-to-end test TestEndToEnd")
        endif()
        add_test(NAME TestEndToEndPackagedConfig COMMAND TestEndToEnd toOutbox)
        set_tests_properties(TestEndToEndPackagedConfig PROPERTIES TIMEOUT 180 ENVIRONMENT
            "${KORATEL_TEST_ENV};KORATEL_TEST_GATEWAY_CONFIG=${koratel_packaging}/gateway/koratel-gateway.conf")
    endif()
endif()
