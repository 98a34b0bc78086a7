# The generated day (300 devices, a reading a minute) and the checked-in
# sample, sent as plain and as compact frames: the receiver writes the same
# readings out of both, the compact packets take far fewer bytes,
# and over a lossy link they give stale packets but never a wrong reading.
cmake_policy(SET CMP0054 NEW)
set(day "${WORK}/readings-day.jsonl")
file(MAKE_DIRECTORY "${WORK}")
if(NOT EXISTS "${day}")
  execute_process(COMMAND "${PYTHON}" "${DATA}/gen_readings.py" -o "${day}.tmp" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gen_readings.py failed")
  endif()
  file(RENAME "${day}.tmp" "${day}")
endif()
set(tables --state online=U --state ok=k --state degraded=D --state maintenance=M --state warn=W
           --unit celsius=C)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit ${rc}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(log "${day}" "${DATA}/readings.jsonl")
  get_filename_component(name "${log}" NAME_WE)
  foreach(form plain compact)
    set(flag "")
    if(form STREQUAL "compact")
      set(flag --compact)
    endif()
    run("${TVZ}" send ${tables} ${flag} "${log}" -f -o "${WORK}/${name}.${form}.bin")
    run("${TVZ}" recv ${tables} "${WORK}/${name}.${form}.bin" -f -o "${WORK}/${name}.${form}.jsonl")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/${name}.plain.jsonl"
                          "${WORK}/${name}.compact.jsonl" RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${name}: the compact frames gave other readings than the plain ones")
  endif()
  file(SIZE "${WORK}/${name}.plain.bin" plain_size)
  file(SIZE "${WORK}/${name}.compact.bin" compact_size)
  # Both files give each packet a 4-byte length: less than 0.6 with them.
  math(EXPR bound "${plain_size} * 3 / 5")
  if(NOT compact_size LESS bound)
    message(FATAL_ERROR "${name}: compact frames took ${compact_size} bytes, plain ones ${plain_size}")
  endif()
  run("${TVZ}" stats ${tables} --compact --drop 2 --swap 2 --seed 3 "${log}")
  if(NOT out MATCHES "stale packets +[1-9][0-9]*\n +wrong readings +0\n")
    message(FATAL_ERROR "${name}: compact frames over a lossy link:\n${out}")
  endif()
  file(REMOVE "${WORK}/${name}.plain.bin" "${WORK}/${name}.compact.bin" "${WORK}/${name}.plain.jsonl"
       "${WORK}/${name}.compact.jsonl")
endforeach()
