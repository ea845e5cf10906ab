# Install rules of the product: libvok.so, the public headers, the CMake package (vokConfig.cmake,
# vokConfigVersion.cmake and the exported target vok::vok) and the pkg-config file vok.pc.
# The host tools add their own install rules (tools/*/CMakeLists.txt). Everything installed is
# relocatable: the prefix may be changed at install time (cmake --install BUILD --prefix DIR).
include(CMakePackageConfigHelpers)

set(VOK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vok)

# libvok.so keeps its plain name (no version suffix): that is the name hosts load.
install(TARGETS vok EXPORT vokTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vok DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h")
# The Python bindings, where Debian's python3 looks under a prefix (PREFIX/lib/python3/dist-packages);
# they find PREFIX/lib/libvok.so from there.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/vok DESTINATION ${CMAKE_INSTALL_LIBDIR}/python3/dist-packages
        COMPONENT python FILES_MATCHING PATTERN "*.py")

install(EXPORT vokTargets NAMESPACE vok:: FILE vokTargets.cmake DESTINATION ${VOK_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vokConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vokConfig.cmake INSTALL_DESTINATION ${VOK_CMAKE_DIR})
# 0.x: a minor release may change the interface, so only the same major.minor is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vokConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vokConfig.cmake ${PROJECT_BINARY_DIR}/vokConfigVersion.cmake
        DESTINATION ${VOK_CMAKE_DIR} COMPONENT development)

# vok.pc locates the prefix from its own directory (${pcfiledir}), unless the directories are
# given as absolute paths.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VOK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH rel /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(VOK_PC_PREFIX "\${pcfiledir}/${rel}")
endif()
set(VOK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
set(VOK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
foreach(var VOK_PC_LIBDIR VOK_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "\${prefix}/${${var}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vok.pc.in ${PROJECT_BINARY_DIR}/vok.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vok.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
