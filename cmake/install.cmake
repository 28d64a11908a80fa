# Install rules: the library and its public headers, the programs and the manual page, the
# CMake package (find_package(Kalvex CONFIG) gives the target kalvex::kalvex) and kalvex.pc.
# Every path is relative to the prefix, so `cmake --install BUILD --prefix DIR` works for any DIR.
include(CMakePackageConfigHelpers)

set(KALVEX_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kalvex)

install(TARGETS kalvex EXPORT KalvexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KalvexTargets NAMESPACE kalvex:: DESTINATION ${KALVEX_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KalvexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KalvexConfig.cmake INSTALL_DESTINATION ${KALVEX_PACKAGE_DIR})
# 1.x takes a request for any 1.y with y up to x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KalvexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KalvexConfig.cmake ${PROJECT_BINARY_DIR}/KalvexConfigVersion.cmake
  DESTINATION ${KALVEX_PACKAGE_DIR})

# kalvex.pc finds the prefix from its own place (pkg-config's pcfiledir), as the package does.
set(KALVEX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KALVEX_PC_UP ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KALVEX_PC_UP "${KALVEX_PC_UP}")
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(KALVEX_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(KALVEX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kalvex.pc.in ${PROJECT_BINARY_DIR}/kalvex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kalvex.pc DESTINATION ${KALVEX_PC_DIR})

if(KALVEX_DEMO AND TARGET kalvex-demo)
  install(TARGETS kalvex-demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(KALVEX_CLI AND TARGET kalvex-cli)
  install(TARGETS kalvex-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/app/kalvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
