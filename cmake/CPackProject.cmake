# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL "DEB")
    # The unit, the configuration and the man pages were configured for /usr.
    if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
        message(FATAL_ERROR "Debian packages need a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
            "(this one has ${CPACK_PACKAGING_INSTALL_PREFIX})")
    endif()
    # Each package's description starts with its own summary line; the project's would come first.
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
