# tvz against careless and hostile input: every case ends with its exit code
# and a plain message naming the place, and leaves the files it refused to
# touch as they were. Variables: TVZ, WORK (scratch directory).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/adir")
include("${CMAKE_CURRENT_LIST_DIR}/tvz_expect.cmake")

set(reading "{\"device\":\"a\",\"ts\":1718236800000}\n")
string(REPEAT "x" 100 long_text)
write(one.jsonl "${reading}")
write(same.jsonl "${reading}")
write(micro.jsonl "${reading}{\"device\":\"a\",\"ts\":1718236800000000}\n")
write(negative.jsonl "${reading}{\"device\":\"a\",\"ts\":-1}\n")
write(long.jsonl "${reading}{\"device\":\"a\",\"ts\":1,\"msg\":\"${long_text}\"}\n")
write(kept.b64 "kept\n")
write(kept-too.b64 "kept\n")
write(regfile "not a directory\n")
# A length prefix of 4 GiB followed by three bytes.
execute_process(COMMAND printf "\\377\\377\\377\\377abc" OUTPUT_FILE "${WORK}/seven.bin")
execute_process(COMMAND "${TVZ}" send --b64 "${WORK}/one.jsonl" OUTPUT_FILE "${WORK}/one.b64")
execute_process(COMMAND "${TVZ}" send "${WORK}/one.jsonl" -o "${WORK}/one.bin")

set(W "${WORK}")
set(too_long "the line is longer than [0-9]+ bytes \\(--max-line\\)")
# Each row: name, exit code, message on standard error, arguments (or SH).
expect(length_prefix_4gib EXIT 1
       STDERR "seven.bin: packet 1: length 4294967295 is above the limit of 1048576 bytes"
       ARGS recv "${W}/seven.bin")
expect(length_prefix_over_max_line EXIT 1 STDERR "one.bin: packet 1: length [0-9]+ is above the limit of 20 bytes"
       ARGS recv --max-line 20 "${W}/one.bin")
expect(output_is_input EXIT 1 STDERR "same.jsonl: is the input file; write the output elsewhere"
       ARGS send --b64 "${W}/same.jsonl" -o "${W}/same.jsonl")
expect(output_is_input_forced EXIT 1 STDERR "same.jsonl: is the input file"
       ARGS send --b64 -f "${W}/same.jsonl" -o "${W}/./same.jsonl")
expect(stdout_is_input EXIT 1 STDERR "<stdout>: standard output is the input file"
       SH "\"$TVZ\" send --b64 '${W}/same.jsonl' >> '${W}/same.jsonl'")
expect(output_exists EXIT 1 STDERR "kept.b64: exists; -f \\(--force\\) replaces it"
       ARGS send --b64 "${W}/one.jsonl" -o "${W}/kept.b64")
expect(failed_run_keeps_old_output EXIT 1 STDERR "micro.jsonl:2: "
       ARGS send --b64 -f "${W}/micro.jsonl" -o "${W}/kept-too.b64")
expect(failed_run_leaves_nothing EXIT 1 STDERR "micro.jsonl:2: "
       ARGS send --b64 "${W}/micro.jsonl" -o "${W}/fresh.b64")
expect(microseconds EXIT 1
       STDERR "micro.jsonl:2: \"ts\" 1718236800000000 is past the year 10889 \\(microseconds\\?\\)"
       ARGS send --b64 "${W}/micro.jsonl")
expect(before_1970 EXIT 1 STDERR "negative.jsonl:2: \"ts\" -1 is before 1970"
       ARGS send --b64 "${W}/negative.jsonl")
expect(stats_microseconds EXIT 1 STDERR "micro.jsonl:2: \"ts\" .* past the year 10889"
       ARGS stats "${W}/micro.jsonl")
expect(line_too_long EXIT 1 STDERR "long.jsonl:2: the line is longer than 60 bytes \\(--max-line\\)"
       ARGS send --b64 --max-line 60 "${W}/long.jsonl")
expect(stats_line_too_long EXIT 1 STDERR "long.jsonl:2: ${too_long}"
       ARGS stats --max-line 60 "${W}/long.jsonl")
expect(packet_line_too_long EXIT 1 STDERR "one.b64:1: the line is longer than 10 bytes"
       ARGS recv --b64 --max-line 10 "${W}/one.b64")
expect(max_line_zero EXIT 2 STDERR "--max-line must be at least 1" ARGS send --max-line 0)
expect(max_line_huge EXIT 2 STDERR "--max-line takes a whole number up to 1073741824"
       ARGS recv --max-line 1073741825)
expect(directory_input EXIT 1 STDERR "tvz send: .*adir: is a directory, not a file"
       ARGS send --b64 "${W}/adir")
expect(directory_input_recv EXIT 1 STDERR "tvz recv: .*adir: is a directory, not a file"
       ARGS recv "${W}/adir")
expect(directory_output EXIT 1 STDERR "adir: is a directory"
       ARGS send --b64 "${W}/one.jsonl" -o "${W}/adir")
expect(registry_is_a_file EXIT 1 STDERR "tvz send: --registry .*regfile: is not a directory"
       ARGS send --b64 --registry "${W}/regfile" "${W}/one.jsonl")
expect(registry_under_a_file EXIT 1 STDERR "tvz recv: --registry .*regfile/sub: cannot be created"
       ARGS recv --b64 --registry "${W}/regfile/sub" "${W}/one.b64")
# Root may write anywhere, so only others can see the refusal.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  file(MAKE_DIRECTORY "${W}/locked")
  file(CHMOD "${W}/locked" DIRECTORY_PERMISSIONS OWNER_READ OWNER_EXECUTE)
  expect(registry_not_writable EXIT 1 STDERR "--registry .*locked: is not a writable directory"
         ARGS send --b64 --registry "${W}/locked" "${W}/one.jsonl")
  file(CHMOD "${W}/locked" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
expect(output_forced EXIT 0 ARGS send --b64 -f "${W}/one.jsonl" -o "${W}/kept.b64")
# Packets and readings pass through a live pipe one by one: the writer waits
# for the first line of output before it ends its input.
foreach(side send recv)
  set(in "${W}/one.jsonl")
  set(args send --b64)
  set(first "^Pw")
  if(side STREQUAL "recv")
    set(in "${W}/one.b64")
    set(args recv --b64)
    set(first "^\\{\"aid\":[0-9]+,\"device\":\"a\"")
  endif()
  string(JOIN " " args ${args})
  expect(live_pipe_${side} EXIT 0 STDOUT "${first}"
         SH "cd '${W}' && mkfifo gate-${side} && (cat '${in}' && cat gate-${side} >/dev/null) | timeout 20 \"$TVZ\" ${args} | (head -n 1 && echo > gate-${side})")
endforeach()

# What the refusals left behind.
file(READ "${W}/same.jsonl" same)
if(NOT same STREQUAL reading)
  message(SEND_ERROR "the input named as output was changed: ${same}")
endif()
file(READ "${W}/kept-too.b64" kept)
if(NOT kept STREQUAL "kept\n")
  message(SEND_ERROR "a failed run changed the existing output: ${kept}")
endif()
file(READ "${W}/kept.b64" forced)
if(NOT forced MATCHES "^Pw[A-Za-z0-9+/=]+\n$")
  message(SEND_ERROR "-f did not replace the output: ${forced}")
endif()
file(GLOB leftovers "${W}/fresh.b64" "${W}/.*.tvz-*")
if(leftovers)
  message(SEND_ERROR "a failed run left files behind: ${leftovers}")
endif()

# A command line as strict as getopt's: a flag given a value, a number with
# anything after its digits and a port out of range are usage errors; -o
# follows one rule for every command; --version works wherever --help does.
write(app.jsonl "${reading}")
foreach(row
    "flag_with_value|send --b64=no ${W}/one.jsonl|option --b64 takes no value"
    "force_with_value|send --b64 --force=yes ${W}/one.jsonl|option --force takes no value"
    "help_with_value|recv --help=1|option --help takes no value"
    "number_with_suffix|send --b64 --batch 12x ${W}/one.jsonl|--batch takes a whole number up to 1048576, not \"12x\""
    "negative_number|recv --ctx -1 ${W}/one.b64|--ctx takes a whole number"
    "force_and_append|send --b64 -f --append ${W}/one.jsonl|-f \\(--force\\) and --append exclude each other")
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 name)
  list(GET parts 1 args)
  list(GET parts 2 message)
  separate_arguments(args UNIX_COMMAND "${args}")
  expect(${name} EXIT 2 STDERR "${message}" ARGS ${args})
endforeach()
set(commands send recv stats)
execute_process(COMMAND "${TVZ}" serve --help RESULT_VARIABLE fleet_rc OUTPUT_QUIET ERROR_QUIET)
if(fleet_rc EQUAL 0)
  list(APPEND commands gateway serve)
  foreach(address "127.0.0.1:53061zz" "127.0.0.1:65536" "127.0.0.1:0" "127.0.0.1" ":9000" "host:8o80")
    expect(metrics_${address} EXIT 2 STDERR "--metrics takes HOST:PORT .*not \"${address}\""
           ARGS gateway --nats nats://127.0.0.1:1 --metrics "${address}")
  endforeach()
  expect(serve_output_exists EXIT 1 STDERR "kept.b64: exists; -f \\(--force\\) replaces it, --append adds to it"
         ARGS serve --nats nats://127.0.0.1:1 -o "${W}/kept.b64")
endif()
foreach(command IN LISTS commands)
  expect(version_${command} EXIT 0 STDOUT "^tvz, tesseravolta_veziza/[0-9.]+\n$" ARGS ${command} --version)
endforeach()
expect(recv_output_exists EXIT 1 STDERR "kept.b64: exists; -f \\(--force\\) replaces it, --append adds to it"
       ARGS recv --b64 "${W}/one.b64" -o "${W}/kept.b64")
expect(append_new EXIT 0 ARGS send --b64 "${W}/one.jsonl" -o "${W}/app.b64")
expect(append_again EXIT 0 ARGS send --b64 --append "${W}/one.jsonl" -o "${W}/app.b64")
expect(append_to_input EXIT 1 STDERR "app.jsonl: is the input file"
       ARGS send --b64 --append "${W}/app.jsonl" -o "${W}/app.jsonl")
file(STRINGS "${W}/app.b64" appended)
list(LENGTH appended appended_lines)
if(NOT appended_lines EQUAL 2)
  message(SEND_ERROR "--append did not add to the output: ${appended}")
endif()
expect(verbose_send EXIT 0
       STDERR "^tvz send: 1 packets \\(1 full, 0 unchanged, 0 differential\\), [0-9]+ packet bytes\n$"
       ARGS send --b64 -v "${W}/one.jsonl")
expect(verbose_recv EXIT 0 STDERR "^tvz recv: 1 packets, 1 readings\n$" ARGS recv --b64 -v "${W}/one.b64")
expect(quiet_send EXIT 0 STDERR "^$" ARGS send --b64 -q "${W}/one.jsonl")
expect(quiet_keeps_errors EXIT 1 STDERR "seven.bin: packet 1: length" ARGS recv -q "${W}/seven.bin")
