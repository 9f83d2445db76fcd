# Settings CPack applies per package generator (read by cpack, not by the build).

if(CPACK_GENERATOR STREQUAL "DEB")
  # The program's one packaged-shortcut location is /usr/local/share/tallisk.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr/local)
endif()
