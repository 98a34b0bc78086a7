# cmake -DROOT=<source dir> -DCLANG_FORMAT=<clang-format-14> -P check_format.cmake
# Fails naming every C or C++ file of the tree that .clang-format would change.
file(GLOB_RECURSE files RELATIVE "${ROOT}"
     "${ROOT}/src/*.h" "${ROOT}/src/*.cc" "${ROOT}/include/*.h"
     "${ROOT}/tools/*.h" "${ROOT}/tools/*.cc" "${ROOT}/tests/*.h" "${ROOT}/tests/*.cc"
     "${ROOT}/tests/*.c" "${ROOT}/bench/*.h" "${ROOT}/bench/*.cc" "${ROOT}/fuzz/*.h"
     "${ROOT}/fuzz/*.cc" "${ROOT}/examples/*.c" "${ROOT}/examples/*.h")
set(bad "")
foreach(f IN LISTS files)
  execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror "${ROOT}/${f}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    list(APPEND bad "${f}")
  endif()
endforeach()
list(LENGTH files n)
if(bad)
  string(REPLACE ";" "\n  " bad "${bad}")
  message(FATAL_ERROR "not formatted (clang-format-14 -i FILE):\n  ${bad}")
endif()
message(STATUS "${n} files formatted")
