# What a studio ships: `cmake --install` and the CPack archives.
#   Windows: include/update_api.h, bin/ (the DLL and both tools), lib/ (import library, the
#            import .def, the CMake package UpdateDLL::UpdateDLL), examples/minimal_launcher,
#            the licence, the README (whose sections the guides refer to) and both guides; the
#            debug files (UPDATER_SPLIT_DEBUG) as the component "debug", a second ZIP.
#   Linux:   bin/update_publisher for publishing servers, the licence, the README, the
#            publishing guide and the example rules.
include(CMakePackageConfigHelpers)

set(docs LICENSE.txt README.md docs/publishing.md tools/publisher/example.rules)
if(WIN32)
  list(APPEND docs docs/integration.md)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/minimal_launcher DESTINATION examples
          COMPONENT runtime)
endif()
list(TRANSFORM docs PREPEND ${PROJECT_SOURCE_DIR}/)

if(WIN32)
  set(cmake_dir lib/cmake/UpdateDLL)
  target_include_directories(UpdateDLL INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                 $<INSTALL_INTERFACE:include>)
  install(TARGETS UpdateDLL EXPORT UpdateDLLTargets RUNTIME DESTINATION bin COMPONENT runtime
          ARCHIVE DESTINATION lib COMPONENT runtime)
  install(TARGETS update_launcher update_publisher RUNTIME DESTINATION bin COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/include/update_api.h DESTINATION include COMPONENT runtime)
  if(NOT MSVC)
    install(FILES $<TARGET_LINKER_FILE_DIR:UpdateDLL>/UpdateDLL.def DESTINATION lib
            COMPONENT runtime)
  endif()
  install(EXPORT UpdateDLLTargets NAMESPACE UpdateDLL:: DESTINATION ${cmake_dir}
          COMPONENT runtime)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/UpdateDLLConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/UpdateDLLConfig.cmake
                                INSTALL_DESTINATION ${cmake_dir})
  # The package is 32-bit: a 64-bit project's find_package refuses it.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/UpdateDLLConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/UpdateDLLConfig.cmake
                ${PROJECT_BINARY_DIR}/UpdateDLLConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT runtime)
  if(UPDATER_SPLIT_DEBUG)
    foreach(target UpdateDLL update_launcher update_publisher)
      install(FILES $<TARGET_FILE:${target}>.debug DESTINATION bin COMPONENT debug)
    endforeach()
  endif()
  set(CPACK_GENERATOR ZIP)
  set(system win32)
else()
  install(TARGETS update_publisher RUNTIME DESTINATION bin COMPONENT runtime)
  set(CPACK_GENERATOR TGZ)
  set(system linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
install(FILES ${docs} DESTINATION . COMPONENT runtime)

set(CPACK_PACKAGE_NAME UpdateDLL)
set(CPACK_PACKAGE_VENDOR "${UPDATER_COMPANY_NAME}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime)
if(WIN32 AND UPDATER_SPLIT_DEBUG)
  list(APPEND CPACK_COMPONENTS_ALL debug)
endif()
set(CPACK_ARCHIVE_RUNTIME_FILE_NAME UpdateDLL-${PROJECT_VERSION}-${system})
set(CPACK_ARCHIVE_DEBUG_FILE_NAME UpdateDLL-${PROJECT_VERSION}-${system}-debug)
include(CPack)
