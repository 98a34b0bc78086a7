# examples/data/readings.jsonl is the first 20 minutes of the generator's log.
execute_process(COMMAND "${PYTHON}" "${DATA}/gen_readings.py" --minutes 20 -o "${OUT}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_readings.py failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${DATA}/readings.jsonl" "${OUT}"
                RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "readings.jsonl is not what gen_readings.py --minutes 20 writes")
endif()
