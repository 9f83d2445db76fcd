# Settings CPack applies per package generator (read by cpack, not by the build).

if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT CPACK_TALLISK_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "The Debian package installs under /usr, and tallisk looks for its shortcut in the "
      "prefix it was built for, but this build tree is configured for ${CPACK_TALLISK_INSTALL_PREFIX}: "
      "configure it with -DCMAKE_INSTALL_PREFIX=/usr to make the Debian package.")
  endif()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
