# Installation for use from other projects: the library as libvorlit.so, the
# Python module as a link to it under the interpreter's expected name, the
# public headers, a CMake package (find_package(vorlit) gives the imported
# target vorlit::vorlit) and a pkg-config file (vorlit.pc). Both package
# files locate the prefix relative to themselves, so an installed tree can be
# moved or installed with --prefix or DESTDIR.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VORLIT_INSTALL_PYTHONDIR "${CMAKE_INSTALL_LIBDIR}/python3.12/site-packages"
    CACHE STRING "Where the Python module is installed, relative to the prefix")
set(VORLIT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/vorlit"
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")
# The package version is the C interface's ABI version.
set(VORLIT_PACKAGE_VERSION 4.0)

install(TARGETS vorlit LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/vorlit DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
# One file serves C hosts and the interpreter. It keeps its module name (also
# its soname, which programs record) in the library directory; libvorlit.so
# beside it is the name C hosts link with, and the module in the Python
# directory is a link to it, so a process that uses both loads the engine
# once.
set(_vorlit_file _vorlit${VORLIT_PY_EXT_SUFFIX})
file(RELATIVE_PATH _vorlit_module_target /${VORLIT_INSTALL_PYTHONDIR} /${CMAKE_INSTALL_LIBDIR}/${_vorlit_file})
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  message(STATUS \"Installing: \${_root}/${CMAKE_INSTALL_LIBDIR}/libvorlit.so\")
  file(CREATE_LINK ${_vorlit_file} \"\${_root}/${CMAKE_INSTALL_LIBDIR}/libvorlit.so\" SYMBOLIC)
  file(MAKE_DIRECTORY \"\${_root}/${VORLIT_INSTALL_PYTHONDIR}\")
  message(STATUS \"Installing: \${_root}/${VORLIT_INSTALL_PYTHONDIR}/${_vorlit_file}\")
  file(CREATE_LINK \"${_vorlit_module_target}\" \"\${_root}/${VORLIT_INSTALL_PYTHONDIR}/${_vorlit_file}\" SYMBOLIC)
")

install(FILES ${CMAKE_SOURCE_DIR}/python/_vorlit.pyi ${CMAKE_SOURCE_DIR}/python/py.typed
        DESTINATION ${VORLIT_INSTALL_PYTHONDIR})

set(VORLIT_SONAME ${_vorlit_file})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/vorlitConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/vorlitConfig.cmake
                              INSTALL_DESTINATION ${VORLIT_INSTALL_CMAKEDIR}
                              PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/vorlitConfigVersion.cmake
                                 VERSION ${VORLIT_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/vorlitConfig.cmake ${CMAKE_BINARY_DIR}/package/vorlitConfigVersion.cmake
        DESTINATION ${VORLIT_INSTALL_CMAKEDIR})

file(RELATIVE_PATH VORLIT_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VORLIT_PC_PREFIX "${VORLIT_PC_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vorlit.pc.in ${CMAKE_BINARY_DIR}/package/vorlit.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/vorlit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
