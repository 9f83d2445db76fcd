# Binary packages made with CPack from the install rules: a Debian package and a relocatable tarball.

set(CPACK_PACKAGE_NAME tallisk)
set(CPACK_PACKAGE_VENDOR "Orrowfen")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line companion of the Tallisk app")
set(CPACK_PACKAGE_DESCRIPTION
  "tallisk lets a person at a terminal, a script or an AI agent host use the Tallisk app's agent tools: \
it prints the app's capabilities and guide, calls one tool with JSON arguments, serves the tools to a \
Model Context Protocol client over standard input and output, keeps the app's access key in the system \
secret store and installs the signed Tallisk Agent Bridge shortcut through which every request travels.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tallisk.app/")
set(CPACK_PACKAGE_CONTACT "Tallisk CLI maintainers <cli@tallisk.app>")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

if(APPLE)
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()

# The program looks for the packaged shortcut in /usr/local/share/tallisk and nowhere else, so the Debian
# package installs under /usr/local. The tarball stays relocatable: its tree is laid out as under a prefix.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackagingPerGenerator.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The secret store's, the download's and the digest's libraries are opened on first use, not linked, so the
# computed dependencies cannot see them. libcurl 7.85 is the first with the protocol lists the download sets.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0 (>= 0.18), libcurl4 (>= 7.85.0), libssl3")
# libcurl checks the web site's certificate for `install-shortcut --download` against the system's CA list.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
# The access key lives in the Secret Service of the user's session; any provider of it will do.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring | keepassxc, libsecret-tools")

include(CPack)

find_program(TALLISK_DPKG_DEB dpkg-deb)
find_program(TALLISK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BUILD_TESTING AND NOT APPLE)
  if(TALLISK_DPKG_DEB AND TALLISK_DPKG_SHLIBDEPS)
    add_test(NAME package.contents
      COMMAND ${CMAKE_COMMAND}
        -D BINARY_DIR=${PROJECT_BINARY_DIR}
        -D SHORTCUT_FILE=${PROJECT_SOURCE_DIR}/Resources/Tallisk\ Agent\ Bridge.shortcut
        -D VERSION=${PROJECT_VERSION}
        -D MANUAL_PAGE=$<BOOL:${TALLISK_SCDOC}>
        -P ${CMAKE_CURRENT_LIST_DIR}/CheckPackages.cmake)
    set_tests_properties(package.contents PROPERTIES LABELS package TIMEOUT 600)
  else()
    message(STATUS "dpkg-deb or dpkg-shlibdeps not found: the packages are not checked")
  endif()
endif()
