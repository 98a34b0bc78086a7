# Reads every #include "..." of src/<layer>/ and tests/<layer>/ and fails on
# one that names a layer the folder's target does not link (ALLOWED_<layer>,
# comma-separated), or that climbs out of its folder with "..".
#
# Test folders may also use the tests' own helpers (common/) and, for the
# suites on top of the exports, the public header; tests/stress sits on the
# exports like tests/exports.
string(REPLACE "," ";" layers "${LAYERS}")
set(failures "")

function(check_folder dir allowed)
  file(GLOB_RECURSE files "${dir}/*.h" "${dir}/*.cc" "${dir}/*.c")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" inc "${line}")
      set(bad "")
      if(inc MATCHES "\\.\\.")
        set(bad "climbs out of its folder")
      elseif(inc MATCHES "^([^/]+)/")
        set(top "${CMAKE_MATCH_1}")
        list(FIND allowed "${top}" at)
        if(at LESS 0)
          set(bad "names layer '${top}', not linked here")
        endif()
      elseif(inc MATCHES "^tesseravolta_veziza")
        list(FIND allowed "exports" at)
        if(at LESS 0)
          set(bad "the public header belongs to the exports layer")
        endif()
      endif()
      if(bad)
        file(RELATIVE_PATH rel "${ROOT}" "${file}")
        string(APPEND failures "\n  ${rel}: #include \"${inc}\" ${bad}")
      endif()
    endforeach()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(layer IN LISTS layers)
  string(REPLACE "," ";" allowed "${ALLOWED_${layer}}")
  check_folder("${ROOT}/src/${layer}" "${allowed}")
  check_folder("${ROOT}/tests/${layer}" "${allowed};common")
endforeach()
string(REPLACE "," ";" store "${ALLOWED_store}")
check_folder("${ROOT}/tests/store_memory" "${store};common")
string(REPLACE "," ";" top "${ALLOWED_exports}")
check_folder("${ROOT}/tests/stress" "${top};common")

if(failures)
  message(FATAL_ERROR "includes across layers:${failures}")
endif()
message(STATUS "every include names a layer its folder links")
