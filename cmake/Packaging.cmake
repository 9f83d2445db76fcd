# Binary packages made with CPack from the install rules: a Debian package and a relocatable tarball.

# A package must be whole: on Linux its library dependencies are computed by dpkg-shlibdeps (without it CPack
# writes a package that depends on nothing, not even the C library), and the manual page needs scdoc. A build
# tree for packages is asked for, and then has both or stops here; cpack refuses any other tree.
# The option itself is declared with the others at the top of the project.
find_program(TALLISK_DPKG_DEB dpkg-deb)
find_program(TALLISK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TALLISK_PACKAGING)
  set(tallisk_packaging_missing "")
  if(NOT TALLISK_SCDOC)
    list(APPEND tallisk_packaging_missing "scdoc (the manual page)")
  endif()
  if(NOT APPLE AND NOT TALLISK_DPKG_SHLIBDEPS)
    list(APPEND tallisk_packaging_missing "dpkg-shlibdeps (the package's library dependencies)")
  endif()
  if(NOT APPLE AND NOT TALLISK_DPKG_DEB)
    list(APPEND tallisk_packaging_missing "dpkg-deb (the Debian package itself)")
  endif()
  if(tallisk_packaging_missing)
    list(JOIN tallisk_packaging_missing ", " tallisk_packaging_missing)
    if(APPLE)
      set(tallisk_packaging_hint "brew install scdoc")
    else()
      set(tallisk_packaging_hint "sudo apt-get install dpkg-dev scdoc")
    endif()
    message(FATAL_ERROR "TALLISK_PACKAGING is on, but a complete package needs tools this machine lacks: "
      "${tallisk_packaging_missing}. Install them (${tallisk_packaging_hint}) and configure again, or "
      "configure with -DTALLISK_PACKAGING=OFF for a build that makes no packages.")
  endif()
endif()
set(CPACK_TALLISK_PACKAGING ${TALLISK_PACKAGING})

set(CPACK_PACKAGE_NAME tallisk)
set(CPACK_PACKAGE_VENDOR "Orrowfen")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line companion of the Tallisk app")
# Lines of at most 80 characters, as the Debian control file wants them (CPack does not wrap them).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "tallisk lets a person at a terminal, a script or an AI agent host use the"
  "Tallisk app's agent tools: it prints the app's capabilities and guide, calls"
  "one tool with JSON arguments, serves the tools to a Model Context Protocol"
  "client over standard input and output, keeps the app's access key in the"
  "system secret store and installs the signed Tallisk Agent Bridge shortcut"
  "through which every request travels.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tallisk.app/")
set(CPACK_PACKAGE_CONTACT "Tallisk CLI maintainers <cli@tallisk.app>")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

# The program finds its shortcut beside itself, in share/tallisk of whatever prefix holds it, so both packages
# work wherever they land. A Debian package still belongs under /usr, and the install rules lay some files out
# for the configured prefix (zsh's completion folder): it is made only from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr. The tarball is laid out as under a prefix and unpacks into any.
if(APPLE OR NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(CPACK_GENERATOR TGZ)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()
set(CPACK_TALLISK_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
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

# What Debian wants in every package: the copyright file and the changelog, compressed reproducibly (no
# name or time stamp in the gzip header), and the manual page compressed too.
if(NOT APPLE)
  find_program(TALLISK_GZIP gzip REQUIRED)
  set(tallisk_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  add_custom_command(
    OUTPUT ${tallisk_changelog}
    COMMAND ${TALLISK_GZIP} -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${tallisk_changelog}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
    VERBATIM)
  add_custom_target(tallisk_changelog ALL DEPENDS ${tallisk_changelog})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${tallisk_changelog}
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

find_program(TALLISK_LINTIAN lintian)
if(TALLISK_SANITIZE)
  set(tallisk_sanitized 1)
else()
  set(tallisk_sanitized 0)
endif()
if(BUILD_TESTING AND TALLISK_PACKAGING AND NOT APPLE)
  set(tallisk_simulated_cli "")
  if(TARGET tallisk-simulated)
    set(tallisk_simulated_cli $<TARGET_FILE:tallisk-simulated>)
  endif()
  add_test(NAME package.contents
    COMMAND ${CMAKE_COMMAND}
      -D BINARY_DIR=${PROJECT_BINARY_DIR}
      -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -D SHORTCUT_FILE=${PROJECT_SOURCE_DIR}/Resources/Tallisk\ Agent\ Bridge.shortcut
      -D CHANGELOG=${CMAKE_CURRENT_LIST_DIR}/debian/changelog
      -D VERSION=${PROJECT_VERSION}
      -D PREFIX=${CMAKE_INSTALL_PREFIX}
      -D LINTIAN=${TALLISK_LINTIAN}
      -D MANUAL_PAGE=$<BOOL:${TALLISK_SCDOC}>
      -D SANITIZED=${tallisk_sanitized}
      -D SIMULATED_CLI=${tallisk_simulated_cli}
      -D RELOCATION_SCRIPT=${CMAKE_CURRENT_LIST_DIR}/CheckRelocation.cmake
      -P ${CMAKE_CURRENT_LIST_DIR}/CheckPackages.cmake)
  set_tests_properties(package.contents PROPERTIES LABELS package TIMEOUT 600)
elseif(BUILD_TESTING AND NOT APPLE)
  message(STATUS "TALLISK_PACKAGING is off: the packages are not checked")
endif()

# Any build with the tests: what `cmake --install` writes, moved to a fresh prefix, finds its own shortcut.
if(BUILD_TESTING AND TARGET tallisk-simulated)
  add_test(NAME package.relocated
    COMMAND ${CMAKE_COMMAND}
      -D BINARY_DIR=${PROJECT_BINARY_DIR}
      -D SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -D SIMULATED_CLI=$<TARGET_FILE:tallisk-simulated>
      -D SANITIZED=${tallisk_sanitized}
      -D SOURCE_TREE_SHORTCUT=$<BOOL:${TALLISK_SOURCE_TREE_SHORTCUT}>
      -P ${CMAKE_CURRENT_LIST_DIR}/CheckRelocation.cmake)
  set_tests_properties(package.relocated PROPERTIES LABELS package TIMEOUT 300)
endif()
