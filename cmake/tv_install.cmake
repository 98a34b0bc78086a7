# Install rules: the header, the C library (shared with its SONAME links, and
# static), a CMake package (imported targets
# tesseravolta_veziza::tesseravolta_veziza and ..._static, with a version
# file), a relocatable pkg-config file, the tvz tool, and in
# TV_PYTHON_SITE_DIR the extension module and the tesseravolta package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TV_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tesseravolta_veziza"
    CACHE STRING "Where the CMake package files go, relative to the prefix")

install(TARGETS tesseravolta_veziza EXPORT tesseravolta_vezizaTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS tesseravolta_veziza_static EXPORT tesseravolta_vezizaTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
install(FILES "${PROJECT_SOURCE_DIR}/include/tesseravolta_veziza.h"
              "${TV_GENERATED_INCLUDE_DIR}/tesseravolta_veziza_version.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT dev)

# simdjson and the C++ runtime are private to the shared library: the
# exported target carries only the header path (and, in sanitizer builds,
# the runtime link options that the library's own target carries).
install(EXPORT tesseravolta_vezizaTargets
  NAMESPACE tesseravolta_veziza::
  FILE tesseravolta_vezizaTargets.cmake
  DESTINATION "${TV_CMAKE_PACKAGE_DIR}" COMPONENT dev)
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/tesseravolta_vezizaConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/tesseravolta_vezizaConfig.cmake"
  INSTALL_DESTINATION "${TV_CMAKE_PACKAGE_DIR}")
# Exports are versioned by name (_v1), so any 0.x library serves a 0.x
# consumer; this matches the SONAME, which carries only the major number.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/tesseravolta_vezizaConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/tesseravolta_vezizaConfig.cmake"
              "${PROJECT_BINARY_DIR}/tesseravolta_vezizaConfigVersion.cmake"
  DESTINATION "${TV_CMAKE_PACKAGE_DIR}" COMPONENT dev)

# The .pc file finds its prefix from its own location, so a tree installed
# with `cmake --install --prefix DIR` works wherever DIR is.
function(tv_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH tv_up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" tv_up "${tv_up}")
  set(TV_PC_PREFIX "\${pcfiledir}/${tv_up}")
endif()
tv_pc_path(TV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
tv_pc_path(TV_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/tesseravolta_veziza.pc.in"
               "${PROJECT_BINARY_DIR}/tesseravolta_veziza.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/tesseravolta_veziza.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)

# The tesseravolta package (pure Python over the C library) goes beside the
# extension module, with _installed.py saying where the library is relative
# to the package, so that it finds the library it was installed with (also
# after `cmake --install --prefix DIR`, and wherever the tree is moved as a
# whole). Without a 3.12 module it goes to the site directory of python3.
if(NOT DEFINED TV_PYTHON_SITE_DIR)
  find_package(Python3 QUIET COMPONENTS Interpreter)
  if(Python3_FOUND)
    set(tv_site "${CMAKE_INSTALL_LIBDIR}/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages")
  else()
    set(tv_site "${CMAKE_INSTALL_LIBDIR}/python3/site-packages")
  endif()
  set(TV_PYTHON_SITE_DIR "${tv_site}"
      CACHE STRING "Where `cmake --install` puts the Python package (relative: under the prefix)")
endif()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/src/tesseravolta"
  DESTINATION "${TV_PYTHON_SITE_DIR}" COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
set(tv_installed_py "${PROJECT_BINARY_DIR}/python/_installed.py")
install(CODE "
  set(tv_site [[${TV_PYTHON_SITE_DIR}]])
  set(tv_libdir [[${CMAKE_INSTALL_LIBDIR}]])
  foreach(tv_dir tv_site tv_libdir)
    if(NOT IS_ABSOLUTE \"\${\${tv_dir}}\")
      set(\${tv_dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${tv_dir}}\")
    endif()
  endforeach()
  file(RELATIVE_PATH tv_rel \"\${tv_site}/tesseravolta\" \"\${tv_libdir}\")
  file(WRITE [[${tv_installed_py}]]
    \"\\\"\\\"\\\"Written by `cmake --install`: where the C library is, relative to this package.\\\"\\\"\\\"\\n\\nLIBRARY_DIR = \\\"\${tv_rel}\\\"\\n\")
" COMPONENT python)
install(FILES "${tv_installed_py}" DESTINATION "${TV_PYTHON_SITE_DIR}/tesseravolta"
  COMPONENT python)
