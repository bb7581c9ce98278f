# Install rules: the header, the library, a CMake package exporting
# linear_viscoelastic_model::linear_viscoelastic_model, a pkg-config file
# and the stress_history tool.
include(CMakePackageConfigHelpers)

set(LVM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/linear_viscoelastic_model)

install(TARGETS linear_viscoelastic_model EXPORT linear_viscoelastic_model-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/linear_viscoelastic_model.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT linear_viscoelastic_model-targets
  NAMESPACE linear_viscoelastic_model::
  DESTINATION ${LVM_CMAKE_DIR})

configure_package_config_file(cmake/linear_viscoelastic_model-config.cmake.in
  ${PROJECT_BINARY_DIR}/linear_viscoelastic_model-config.cmake
  INSTALL_DESTINATION ${LVM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/linear_viscoelastic_model-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/linear_viscoelastic_model-config.cmake
  ${PROJECT_BINARY_DIR}/linear_viscoelastic_model-config-version.cmake
  DESTINATION ${LVM_CMAKE_DIR})

file(RELATIVE_PATH LVM_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" LVM_PC_TO_PREFIX "${LVM_PC_TO_PREFIX}")
configure_file(cmake/linear_viscoelastic_model.pc.in
  ${PROJECT_BINARY_DIR}/linear_viscoelastic_model.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/linear_viscoelastic_model.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET stress_history)
  install(TARGETS stress_history RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
