# Installs the build tree into PREFIX, then builds and runs a small C program
# and EXAMPLE (the reading calls' example) against the installed tree:
# through find_package and through pkg-config, shared and static.
# Variables: BUILD_DIR, PREFIX, CONSUMER_DIR, EXAMPLE, GENERATOR,
# C_COMPILER, C_FLAGS, LINK_FLAGS, EXTRA_LINK (for the pkg-config build),
# PKG_CONFIG, PY_SITE_DIR, MODULE (the extension module is installed too),
# PYTHON (empty: nothing is imported), TVZ.
function(run)
  cmake_parse_arguments(ARG "" "WHAT" "ENV" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARG_ENV} ${ARG_UNPARSED_ARGUMENTS}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARG_WHAT} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
  set(run_err "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
run(WHAT "install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}")

# Layout: header, library with SONAME links, package files, pkg-config file.
file(GLOB libdirs LIST_DIRECTORIES true "${PREFIX}/lib" "${PREFIX}/lib64" "${PREFIX}/lib/*-linux-gnu")
list(GET libdirs 0 libdir)
foreach(f include/tesseravolta_veziza.h include/tesseravolta_veziza_version.h)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "missing ${f}")
  endif()
endforeach()
foreach(f libtesseravolta_veziza.so libtesseravolta_veziza.so.0 libtesseravolta_veziza.a
          cmake/tesseravolta_veziza/tesseravolta_vezizaConfig.cmake
          cmake/tesseravolta_veziza/tesseravolta_vezizaConfigVersion.cmake
          pkgconfig/tesseravolta_veziza.pc)
  if(NOT EXISTS "${libdir}/${f}")
    message(FATAL_ERROR "missing ${libdir}/${f}")
  endif()
endforeach()
foreach(link libtesseravolta_veziza.so libtesseravolta_veziza.so.0)
  if(NOT IS_SYMLINK "${libdir}/${link}")
    message(FATAL_ERROR "${link} is not a symbolic link")
  endif()
endforeach()
run(WHAT "readelf" readelf -d "${libdir}/libtesseravolta_veziza.so")
if(NOT run_out MATCHES "SONAME\\) *Library soname: \\[libtesseravolta_veziza\\.so\\.0\\]")
  message(FATAL_ERROR "unexpected SONAME:\n${run_out}")
endif()

# Way 1: a CMake project that only calls find_package, once per target;
# the static one must not need the shared library, and configuring it must
# not warn (the package finds what the archive links).
set(work "${PREFIX}-consumer")
file(REMOVE_RECURSE "${work}")
foreach(link shared static)
  # The static archive's sanitizer runtimes come from the program's link
  # (the shared target carries them itself).
  set(link_flags "${LINK_FLAGS}")
  if(link STREQUAL "static")
    string(APPEND link_flags " ${EXTRA_LINK}")
  endif()
  run(WHAT "consumer configure (${link})" ${CMAKE_COMMAND} -S "${CONSUMER_DIR}"
      -B "${work}/cmake-${link}" -G "${GENERATOR}" "-DTV_LINK=${link}"
      "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DTV_EXAMPLE=${EXAMPLE}"
      "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}")
  if(run_err MATCHES "CMake Warning")
    message(FATAL_ERROR "consumer configure (${link}) warned:\n${run_err}")
  endif()
  run(WHAT "consumer build (${link})" ${CMAKE_COMMAND} --build "${work}/cmake-${link}")
  run(WHAT "readelf consumer (${link})" readelf -d "${work}/cmake-${link}/consumer")
  if(link STREQUAL "static" AND run_out MATCHES "libtesseravolta_veziza")
    message(FATAL_ERROR "the static CMake consumer needs the shared library:\n${run_out}")
  elseif(link STREQUAL "shared" AND NOT run_out MATCHES "libtesseravolta_veziza\\.so\\.0")
    message(FATAL_ERROR "the shared CMake consumer does not link the library:\n${run_out}")
  endif()
  run(WHAT "consumer (CMake package, ${link})" "${work}/cmake-${link}/consumer")
  message(STATUS "find_package consumer (${link}): ${run_out}")
  run(WHAT "example (CMake package, ${link})" "${work}/cmake-${link}/readings")
endforeach()

# Way 2: plain compiler driver with pkg-config's flags.
set(pc_env "PKG_CONFIG_PATH=${libdir}/pkgconfig")
run(WHAT "pkg-config" ENV ${pc_env} "${PKG_CONFIG}" --cflags --libs tesseravolta_veziza)
separate_arguments(pc_flags UNIX_COMMAND "${run_out}")
run(WHAT "pkg-config libdir" ENV ${pc_env} "${PKG_CONFIG}" --variable=libdir tesseravolta_veziza)
string(STRIP "${run_out}" pc_libdir)
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS} ${EXTRA_LINK}")
run(WHAT "pkg-config consumer build" "${C_COMPILER}" ${c_flags} "${CONSUMER_DIR}/consumer.c"
    ${pc_flags} ${link_flags} "-Wl,-rpath,${pc_libdir}" -o "${work}/consumer_pc")
run(WHAT "consumer (pkg-config)" "${work}/consumer_pc")
message(STATUS "pkg-config consumer: ${run_out}")
run(WHAT "pkg-config example build" "${C_COMPILER}" ${c_flags} "${EXAMPLE}"
    ${pc_flags} ${link_flags} "-Wl,-rpath,${pc_libdir}" -o "${work}/readings_pc")
run(WHAT "example (pkg-config)" "${work}/readings_pc")

# Way 3: the static archive, with the libraries pkg-config names for it; the
# program must not need the shared library.
run(WHAT "pkg-config static" ENV ${pc_env} "${PKG_CONFIG}" --static --libs-only-l tesseravolta_veziza)
separate_arguments(pc_static UNIX_COMMAND "${run_out}")
list(REMOVE_ITEM pc_static -ltesseravolta_veziza)
run(WHAT "static consumer build" "${C_COMPILER}" ${c_flags} "${CONSUMER_DIR}/consumer.c"
    "-I${PREFIX}/include" "${libdir}/libtesseravolta_veziza.a" ${pc_static} ${link_flags}
    -o "${work}/consumer_static")
run(WHAT "readelf static consumer" readelf -d "${work}/consumer_static")
if(run_out MATCHES "libtesseravolta_veziza")
  message(FATAL_ERROR "the static consumer needs the shared library:\n${run_out}")
endif()
run(WHAT "consumer (static)" "${work}/consumer_static")
message(STATUS "static consumer: ${run_out}")
run(WHAT "static example build" "${C_COMPILER}" ${c_flags} "${EXAMPLE}"
    "-I${PREFIX}/include" "${libdir}/libtesseravolta_veziza.a" ${pc_static} ${link_flags}
    -o "${work}/readings_static")
run(WHAT "example (static)" "${work}/readings_static")

# The Python package in its site directory, beside the extension module when
# there is one; imported when an interpreter is given: it must load the
# installed library without being told where it is.
if(IS_ABSOLUTE "${PY_SITE_DIR}")
  set(site "${PY_SITE_DIR}")
else()
  set(site "${PREFIX}/${PY_SITE_DIR}")
endif()
if(NOT "${PY_SITE_DIR}" STREQUAL "")
  foreach(f __init__.py py.typed _installed.py)
    if(NOT EXISTS "${site}/tesseravolta/${f}")
      message(FATAL_ERROR "missing ${site}/tesseravolta/${f}")
    endif()
  endforeach()
  if(MODULE)
    file(GLOB modules "${site}/tesseravolta_veziza*.so")
    if(NOT modules)
      message(FATAL_ERROR "no Python module in ${site}")
    endif()
  endif()
  if(PYTHON)
    set(use [=[
import os, sys, tesseravolta
from tesseravolta import Compressor, Reading, Receiver, Sender, Sensor
assert "TESSERAVOLTA_LIBRARY" not in os.environ
lib = os.path.realpath(tesseravolta.library_path())
assert lib.startswith(os.path.realpath(sys.argv[1]) + "/"), (lib, sys.argv)
r = Reading("dev7", 1700000000000, "online", [Sensor("t1", 21.5, "celsius", "ok")])
with Compressor(units={"celsius": "Cel"}, states={"online": "U"}) as c:
    assert Receiver(c).receive(Sender(c).send(r)) == r
print(tesseravolta.__file__, "uses", lib)
]=])
    if(MODULE)
      string(APPEND use "import tesseravolta_veziza as m\nprint(m.__file__, m.abi_info_py())\n")
    endif()
    run(WHAT "python import" ENV --unset=TESSERAVOLTA_LIBRARY "PYTHONPATH=${site}"
        PYTHONDONTWRITEBYTECODE=1 "${PYTHON}" -c "${use}" "${PREFIX}")
    message(STATUS "python: ${run_out}")
  endif()
endif()

# The installed tool finds the installed library by itself.
if(TVZ)
  run(WHAT "installed tvz" "${PREFIX}/bin/tvz" --version)
  message(STATUS "tvz: ${run_out}")
  file(GLOB man_page "${PREFIX}/share/man/man1/tvz.1")
  if(NOT man_page)
    message(FATAL_ERROR "tvz.1 is not installed under ${PREFIX}/share/man/man1")
  endif()
endif()
