# Runs the tvz tool through its main paths and its errors: exit codes, error
# messages with line numbers, send/recv through files in both encodings,
# registry directories shared across runs, and the round-trip check of
# `tvz stats`. Variables: TVZ, DATA (examples/data), EXPECTED (golden recv
# output of the edge cases), WORK (scratch directory).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(tables --state online=U --state ok=k --unit celsius=Cel)
set(failures 0)

include("${CMAKE_CURRENT_LIST_DIR}/tvz_expect.cmake")

# Usage errors: exit 2.
expect(no_command EXIT 2 STDERR "usage: tvz <command>" ARGS)
expect(unknown_command EXIT 2 STDERR "unknown command \"frob\"" ARGS frob)
expect(unknown_option EXIT 2 STDERR "unknown option --fast \\(see tvz send --help\\)" ARGS send --fast)
expect(precision_range EXIT 2 STDERR "--precision takes a whole number up to 18" ARGS send --precision 19)
expect(table_without_eq EXIT 2 STDERR "--unit: expected NAME=TEXT" ARGS send --unit celsius)
expect(table_separator EXIT 2 STDERR "--state: .*separator '\\.'" ARGS send --state ok=o.k)
expect(table_same_key EXIT 2 STDERR "--unit: \"mW=m\" and \"MW=M\" name the same key" ARGS send --unit mW=m --unit MW=M)
expect(table_same_text EXIT 2 STDERR "--state: \"on=U\" and \"up=U\" share a replacement" ARGS send --state on=U --state up=U)
expect(table_no_unit_text EXIT 2 STDERR "--unit: \"none=Z\": \"Z\" is the text of no unit" ARGS send --unit none=Z)
expect(stats_needs_file EXIT 2 STDERR "stats needs a FILE" ARGS stats)
expect(two_inputs EXIT 2 STDERR "more than one input file" ARGS recv a b)
expect(option_value_missing EXIT 2 STDERR "option --ctx needs a value" ARGS recv --ctx)

# Help and version: exit 0 on stdout.
expect(help EXIT 0 STDOUT "commands:.*send.*recv.*stats" ARGS --help)
expect(send_help EXIT 0 STDOUT "usage: tvz send .*--registry DIR.*--unit NAME=TEXT" ARGS send --help)
expect(recv_help EXIT 0 STDOUT "usage: tvz recv .*--raw" ARGS recv -h)
expect(stats_help EXIT 0 STDOUT "usage: tvz stats .*mismatches" ARGS help stats)
expect(version EXIT 0 STDOUT "tesseravolta_veziza/[0-9]" ARGS --version)

# Bad input: exit 1, the file and line named.
write(bad.jsonl "{\"device\":\"a\",\"ts\":1}\n\n{\"device\":\"a\",\"ts\":}\n")
expect(bad_json EXIT 1 STDERR "bad.jsonl:3: not valid JSON" ARGS send --b64 "${WORK}/bad.jsonl")
write(nodev.jsonl "{\"ts\":1}\n")
expect(no_device EXIT 1 STDERR "nodev.jsonl:1: no \"device\"" ARGS send --b64 "${WORK}/nodev.jsonl")
write(key.jsonl "{\"device\":\"a\",\"ts\":1,\"temp\":3}\n")
expect(unknown_key EXIT 1 STDERR ":1: unknown key \"temp\"" ARGS send --b64 "${WORK}/key.jsonl")
write(twice.jsonl "{\"device\":\"a\",\"ts\":1,\"ts\":2}\n")
expect(key_twice EXIT 1 STDERR ":1: key \"ts\" appears twice" ARGS send --b64 "${WORK}/twice.jsonl")
write(type.jsonl "{\"device\":\"a\",\"ts\":\"now\"}\n")
expect(wrong_type EXIT 1 STDERR ":1: \"ts\" must be a number" ARGS send --b64 "${WORK}/type.jsonl")
write(sensor.jsonl "{\"device\":\"a\",\"ts\":1,\"sensors\":[{\"id\":\"t\"}]}\n")
expect(sensor_value EXIT 1 STDERR ":1: sensors\\[0\\] has no \"value\"" ARGS send --b64 "${WORK}/sensor.jsonl")
write(pipe.jsonl "{\"device\":\"a\",\"ts\":1,\"sensors\":[{\"id\":\"t|1\",\"value\":1}]}\n")
expect(separator_in_id EXIT 1 STDERR ":1: sensors\\[0\\]\\.id \"t\\|1\" holds \"\\|\", a separator" ARGS send --b64 "${WORK}/pipe.jsonl")
write(amp.jsonl "{\"device\":\"a\",\"ts\":1,\"sensors\":[{\"id\":\"&t\",\"value\":1}]}\n")
expect(geohash_marker EXIT 1 STDERR "begins with \"&\"" ARGS send --b64 "${WORK}/amp.jsonl")
write(aid.jsonl "{\"aid\":4294967296,\"device\":\"a\",\"ts\":1}\n")
expect(aid_range EXIT 1 STDERR "\"aid\" must be an integer from 0 to 4294967295" ARGS send --b64 "${WORK}/aid.jsonl")
expect(missing_file EXIT 1 STDERR "tvz send: ${WORK}/none.jsonl: No such file" ARGS send --b64 "${WORK}/none.jsonl")

# Packets there and back, binary and base64, against the expected readings.
# The edge cases hold readings the packet writes by its own rules (a url
# without https://), which strict mode, the default, refuses.
expect(send_strict EXIT 1
       STDERR "edge_cases.jsonl:8: its url does not begin with \"https://\".*edge_cases.jsonl:12: its url"
       ARGS send --b64 ${tables} "${DATA}/edge_cases.jsonl" -o "${WORK}/strict.b64")
expect(send_binary EXIT 0 ARGS send --no-strict ${tables} "${DATA}/edge_cases.jsonl" -o "${WORK}/edge.bin")
expect(recv_binary EXIT 0 ARGS recv ${tables} "${WORK}/edge.bin" -o "${WORK}/edge.recv.jsonl")
expect(send_b64 EXIT 0 ARGS send --no-strict --b64 ${tables} "${DATA}/edge_cases.jsonl" -o "${WORK}/edge.b64")
expect(recv_b64 EXIT 0 INPUT "${WORK}/edge.b64" OUTPUT "${WORK}/edge.recv-b64.jsonl"
       ARGS recv --b64 ${tables})
foreach(got edge.recv.jsonl edge.recv-b64.jsonl)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${EXPECTED}" "${WORK}/${got}"
                  RESULT_VARIABLE differ)
  if(differ)
    message(SEND_ERROR "${got} differs from ${EXPECTED}")
  endif()
endforeach()
expect(raw_replies EXIT 0 INPUT "${WORK}/edge.b64"
       STDOUT "^\\{\"__packet_meta__\":\\{\"base_cmd\":63,\"cmd\":63,.*\"s1_u\":\"Cel\""
       ARGS recv --b64 --raw ${tables})

# Values come back with the sender's precision, in the readings and in the
# library's own replies; a batch of one packet at a time gives the same.
write(precise.jsonl "{\"device\":\"d\",\"state\":\"ok\",\"ts\":1700000000000,\"sensors\":[{\"id\":\"t\",\"state\":\"ok\",\"unit\":\"C\",\"value\":12.345679}]}\n")
expect(send_precision_6 EXIT 0 OUTPUT "${WORK}/precise.bin" ARGS send --precision 6 "${WORK}/precise.jsonl")
expect(recv_precision_6 EXIT 0 INPUT "${WORK}/precise.bin" STDOUT "\"value\":12\\.345679\\}"
       ARGS recv --precision 6 --batch 1)
expect(recv_raw_precision_6 EXIT 0 INPUT "${WORK}/precise.bin" STDOUT "\"s1_v\":12\\.345679,"
       ARGS recv --precision 6 --raw)

# Broken packet streams.
execute_process(COMMAND head -c 20 "${WORK}/edge.bin" OUTPUT_FILE "${WORK}/cut.bin")
expect(cut_packet EXIT 1 STDERR "packet 1: the input ends inside the packet" ARGS recv "${WORK}/cut.bin")
write(bad.b64 "PwEAAAAR\nnot base64!\n")
expect(bad_base64 EXIT 1
       STDERR "bad.b64:1: the library replied \"Incomplete Binary Header\"\n.*bad.b64:2: the line is not standard base64\n.*2 of 2 packets could not be read"
       ARGS recv --b64 "${WORK}/bad.b64")

# A registry directory carries templates across runs: the second half of a
# log sent by a new process continues with small packets, and a receiver
# that never saw the full packets reads them with the sender's directory.
execute_process(COMMAND head -n 600 "${DATA}/readings.jsonl" OUTPUT_FILE "${WORK}/first.jsonl")
execute_process(COMMAND sed -n 601,1200p "${DATA}/readings.jsonl" OUTPUT_FILE "${WORK}/second.jsonl")
expect(registry_first EXIT 0 ARGS send --b64 --registry "${WORK}/reg" "${WORK}/first.jsonl" -o "${WORK}/first.b64")
# What the receiver is given: the directory as the second run found it. The
# files as the second run left them hold its last values, which the check
# route tells apart from the values its packets were made against.
file(COPY "${WORK}/reg/" DESTINATION "${WORK}/reg-before")
expect(registry_second EXIT 0 ARGS send --b64 --registry "${WORK}/reg" "${WORK}/second.jsonl" -o "${WORK}/second.b64")
expect(no_registry_second EXIT 0 ARGS send --b64 "${WORK}/second.jsonl" -o "${WORK}/fresh.b64")
function(count_full file out)  # packets with command 63 start "Pw" in base64
  file(STRINGS "${file}" packets REGEX "^Pw")
  list(LENGTH packets n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()
count_full("${WORK}/second.b64" with_registry)
count_full("${WORK}/fresh.b64" without_registry)
math(EXPR with_registry_x10 "${with_registry} * 10")
if(NOT with_registry_x10 LESS without_registry)
  message(SEND_ERROR "the registry did not carry templates over: ${with_registry} full packets "
                     "with it, ${without_registry} without")
endif()
expect(recv_without_registry EXIT 1 STDERR "fusion_receive_apply_failed"
       ARGS recv --b64 "${WORK}/second.b64" -o "${WORK}/lost.jsonl")
expect(recv_with_registry EXIT 0 ARGS recv --b64 --registry "${WORK}/reg-before" "${WORK}/second.b64" -o "${WORK}/second.recv.jsonl")
expect(recv_with_later_registry EXIT 1 STDERR "second.b64:[0-9]+: stale packet"
       ARGS recv --b64 --registry "${WORK}/reg" "${WORK}/second.b64" -o "${WORK}/second.late.jsonl")

# --journal: the same packets and readings with the directory journaled (the
# journal's later readers need no flag); without --registry it is an error.
expect(journal_first EXIT 0 ARGS send --b64 --journal --registry "${WORK}/jreg" "${WORK}/first.jsonl" -o "${WORK}/first.j.b64")
expect(journal_second EXIT 0 ARGS send --b64 --registry "${WORK}/jreg" "${WORK}/second.jsonl" -o "${WORK}/second.j.b64")
expect(journal_recv_first EXIT 0 ARGS recv --b64 --journal --registry "${WORK}/jrecv" "${WORK}/first.j.b64" -o "${WORK}/first.j.jsonl")
expect(journal_recv_second EXIT 0 ARGS recv --b64 --registry "${WORK}/jrecv" "${WORK}/second.j.b64" -o "${WORK}/second.j.jsonl")
foreach(pair "first.b64;first.j.b64" "second.b64;second.j.b64" "second.recv.jsonl;second.j.jsonl")
  list(GET pair 0 plain)
  list(GET pair 1 journaled)
  file(READ "${WORK}/${plain}" a)
  file(READ "${WORK}/${journaled}" b)
  if(NOT a STREQUAL b)
    message(SEND_ERROR "${journaled} differs from ${plain}")
  endif()
endforeach()
foreach(dir jreg jrecv)
  file(GLOB_RECURSE source_files "${WORK}/${dir}/*.json")
  if(NOT EXISTS "${WORK}/${dir}/.journal" OR source_files)
    message(SEND_ERROR "${dir}: expected the journal and no source file yet")
  endif()
endforeach()
# Journaled by default; --no-journal merges the journal into plain files and
# keeps them; --journal-sync 0 flushes every call, the same packets.
expect(journal_default EXIT 0 ARGS send --b64 --journal-sync 0 --registry "${WORK}/jdefault" "${WORK}/first.jsonl" -o "${WORK}/first.d.b64")
file(READ "${WORK}/first.b64" plain_packets)
file(READ "${WORK}/first.d.b64" default_packets)
if(NOT EXISTS "${WORK}/jdefault/.journal" OR NOT plain_packets STREQUAL default_packets)
  message(SEND_ERROR "jdefault: expected a journal and the same packets")
endif()
expect(journal_off EXIT 0 ARGS send --b64 --no-journal --registry "${WORK}/jdefault" "${WORK}/second.jsonl" -o "${WORK}/second.d.b64")
file(GLOB_RECURSE plain_files "${WORK}/jdefault/*.json")
if(EXISTS "${WORK}/jdefault/.journal" OR NOT plain_files)
  message(SEND_ERROR "jdefault: --no-journal left the journal or wrote no file")
endif()
expect(journal_sync_range EXIT 2 STDERR "--journal-sync" ARGS send --journal-sync 3600001 x)
expect(journal_without_registry EXIT 1 STDERR "--journal.*needs --registry DIR"
       ARGS send --b64 --journal "${WORK}/first.jsonl" -o "${WORK}/nothing.b64")

# The in-process round trip of the edge cases and of part of the sample log.
expect(stats_edge_cases EXIT 0 STDOUT "readings +19\n.*round-trip mismatches +0\n"
       ARGS stats --no-strict ${tables} "${DATA}/edge_cases.jsonl")
expect(stats_edge_cases_strict EXIT 1 STDOUT "round-trip mismatches +0\n.*readings without packet +9\n"
       STDERR "edge_cases.jsonl:1: refused: a unit would come back otherwise.*edge_cases.jsonl:8: refused: its url"
       ARGS stats ${tables} "${DATA}/edge_cases.jsonl")

# The check route: 4 bytes a packet, and a lost or reordered packet is
# reported as stale instead of read wrongly.
expect(send_plain EXIT 0 ARGS send --no-check "${WORK}/first.jsonl" -o "${WORK}/plain.bin")
expect(send_checked EXIT 0 ARGS send "${WORK}/first.jsonl" -o "${WORK}/checked.bin")
file(SIZE "${WORK}/plain.bin" plain_size)
file(SIZE "${WORK}/checked.bin" checked_size)
math(EXPR added "${checked_size} - ${plain_size}")
if(NOT added EQUAL 2400)
  message(SEND_ERROR "the check route added ${added} bytes to 600 packets, not 2400")
endif()
expect(send_checked_b64 EXIT 0 ARGS send --b64 "${DATA}/readings.jsonl" -o "${WORK}/checked.b64")
file(STRINGS "${WORK}/checked.b64" checked_lines)
list(REMOVE_AT checked_lines 1000)  # a differential packet; its source sends every 300 readings
list(JOIN checked_lines "\n" lossy)
write(lossy.b64 "${lossy}\n")
expect(recv_stale EXIT 1
       STDERR "lossy.b64:[0-9]+: stale packet \\(\"stale_base\"\\): its check does not match.*packets could not be read"
       ARGS recv --b64 "${WORK}/lossy.b64" -o "${WORK}/lossy.jsonl")
expect(stats_lossy_checked EXIT 0
       STDOUT "readings lost on the link +[1-9][0-9]*\n +stale packets +[1-9][0-9]*\n +wrong readings +0\n"
       ARGS stats --drop 2 --swap 2 --seed 3 "${DATA}/readings.jsonl")
expect(stats_lossy_unchecked EXIT 1 STDOUT "stale packets +0\n +wrong readings +[1-9]"
       ARGS stats --no-check --drop 2 --swap 2 --seed 3 "${DATA}/readings.jsonl")
expect(stats_full_every EXIT 0 STDOUT "full +1[0-9][0-9][0-9] +2[0-9]\.[0-9] %"
       ARGS stats --full-every 4 "${DATA}/readings.jsonl")
# One reading a minute per device: a whole packet every fifth minute.
expect(stats_full_after EXIT 0 STDOUT "full +1[0-9][0-9][0-9] +2[0-9]\.[0-9] %"
       ARGS stats --full-after 300 "${DATA}/readings.jsonl")
expect(reach_back_needs_compact EXIT 2 STDERR "--reach-back needs --compact"
       ARGS stats --reach-back "${DATA}/readings.jsonl")
expect(drop_range EXIT 2 STDERR "--drop takes a percentage from 0 to 100" ARGS stats --drop 101 x)
expect(stats_precision_2 EXIT 0 STDOUT "round-trip mismatches +0\n"
       ARGS stats --precision 2 --no-ms --batch 7 "${WORK}/first.jsonl")
expect(stats_with_registry EXIT 0 STDOUT "round-trip mismatches +0\n"
       ARGS stats --registry "${WORK}/stats-reg" "${WORK}/first.jsonl")

# Source keys: sealed packets for source 7 (source 8 has no key), read back
# with the key, refused under another key or as a replay; the keys file must
# be private.
function(private_keys name text)
  write(${name} "${text}")
  file(CHMOD "${WORK}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()
set(key7 "0001020304050607080910111213141516171819202122232425262728293031")
private_keys(keys "# the test key\n7=${key7}  # source 7\n\n")
private_keys(wrong.keys "7=${key7}\n8=ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n")
string(REPLACE "0001" "ff01" other7 "${key7}")
private_keys(other.keys "7=${other7}\n")
private_keys(short.keys "# ok\n9=00ff\n")
write(open.keys "7=${key7}\n")
write(keyed.jsonl "{\"aid\":7,\"device\":\"a\",\"ts\":1000,\"sensors\":[{\"id\":\"t\",\"value\":1}]}
{\"aid\":8,\"device\":\"b\",\"ts\":1000,\"sensors\":[{\"id\":\"t\",\"value\":1}]}
{\"aid\":7,\"device\":\"a\",\"ts\":2000,\"sensors\":[{\"id\":\"t\",\"value\":2}]}
")
expect(keys_send EXIT 0 ARGS send --b64 --keys "${WORK}/keys" "${WORK}/keyed.jsonl" -o "${WORK}/sealed.b64")
expect(keys_sealed_raw EXIT 0 INPUT "${WORK}/sealed.b64"
       STDOUT "^\\{\"__packet_meta__\":\\{\"base_cmd\":63,\"cmd\":64,[^\n]*\n\\{\"__packet_meta__\":\\{\"base_cmd\":63,\"cmd\":63,[^\n]*\n\\{\"__packet_meta__\":\\{\"base_cmd\":170,\"cmd\":171,"
       ARGS recv --b64 --raw --keys "${WORK}/keys")
expect(keys_recv_without_keys EXIT 0 STDOUT "\"aid\":7.*\"aid\":8.*\"aid\":7"
       ARGS recv --b64 "${WORK}/sealed.b64")
expect(keys_other_key EXIT 1
       STDERR "sealed.b64:1: refused \\(unauthenticated\\): the packet of source 7 carries no valid integrity code.*sealed.b64:3: refused \\(unauthenticated\\).*2 of 3 packets"
       ARGS recv --b64 --keys "${WORK}/other.keys" "${WORK}/sealed.b64")
expect(keys_unkeyed_source_when_keyed EXIT 1 STDERR "sealed.b64:2: refused \\(unauthenticated\\): the packet of source 8"
       ARGS recv --b64 --keys "${WORK}/wrong.keys" "${WORK}/sealed.b64")
execute_process(COMMAND cat "${WORK}/sealed.b64" "${WORK}/sealed.b64" OUTPUT_FILE "${WORK}/twice.b64")
expect(keys_replay EXIT 1
       STDERR "twice.b64:4: refused \\(replay\\): the packet of source 7 is not newer.*twice.b64:6: refused \\(replay\\).*2 of 6 packets"
       ARGS recv --b64 --keys "${WORK}/keys" "${WORK}/twice.b64")
# A receiver started again on its registry directory refuses what it read
# before: the windows are kept with the templates, in files or the journal.
foreach(form plain journal)
  set(journal_flag "")
  if(form STREQUAL "journal")
    set(journal_flag --journal)
  endif()
  expect(keys_registry_${form} EXIT 0
         ARGS recv --b64 --keys "${WORK}/keys" --registry "${WORK}/keyed-${form}" ${journal_flag} "${WORK}/sealed.b64")
  expect(keys_restart_replay_${form} EXIT 1
         STDERR "sealed.b64:1: refused \\(replay\\).*sealed.b64:3: refused \\(replay\\).*2 of 3 packets"
         ARGS recv --b64 --keys "${WORK}/keys" --registry "${WORK}/keyed-${form}" ${journal_flag} "${WORK}/sealed.b64")
endforeach()
# A journal with a damaged record: the records after it are read, and tvz
# says so.
expect(journal_for_damage EXIT 0
       ARGS send --b64 --batch 1 --registry "${WORK}/damaged" --journal "${WORK}/keyed.jsonl" -o "${WORK}/damaged.b64")
expect(journal_damaged EXIT 0 STDERR "--registry ${WORK}/damaged: the journal holds 1 damaged stretch"
       SH "printf 'X' | dd of='${WORK}/damaged/.journal' bs=1 seek=69 conv=notrunc 2>/dev/null && \"$TVZ\" send --b64 --registry '${WORK}/damaged' '${WORK}/keyed.jsonl' > /dev/null")
# The same for its head (its first bytes, written twice: the other copy holds).
expect(journal_for_head_damage EXIT 0
       ARGS send --b64 --batch 1 --registry "${WORK}/damaged-head" --journal "${WORK}/keyed.jsonl" -o "${WORK}/damaged-head.b64")
expect(journal_head_damaged EXIT 0 STDERR "--registry ${WORK}/damaged-head: the journal holds 1 damaged stretch"
       SH "printf 'X' | dd of='${WORK}/damaged-head/.journal' bs=1 seek=6 conv=notrunc 2>/dev/null && \"$TVZ\" send --b64 --registry '${WORK}/damaged-head' '${WORK}/keyed.jsonl' > /dev/null")
expect(keys_open_file EXIT 1 STDERR "--keys: .*open.keys: keys file is readable by group or others"
       ARGS send --b64 --keys "${WORK}/open.keys" "${WORK}/keyed.jsonl")
private_keys(group_writable.keys "7=${key7}\n")
file(CHMOD "${WORK}/group_writable.keys" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_WRITE)
expect(keys_writable_file EXIT 1 STDERR "--keys: .*group_writable.keys: keys file is writable by group or others \\(mode 0620\\)"
       ARGS send --b64 --keys "${WORK}/group_writable.keys" "${WORK}/keyed.jsonl")
# A FIFO with no writer would hold a blocking open for ever; a directory
# opens but is no file of keys.
execute_process(COMMAND mkfifo -m 600 "${WORK}/fifo.keys" RESULT_VARIABLE fifo_rc)
if(fifo_rc EQUAL 0)
  expect(keys_fifo EXIT 1 STDERR "--keys: .*fifo.keys: not a regular file"
         ARGS send --b64 --keys "${WORK}/fifo.keys" "${WORK}/keyed.jsonl")
endif()
expect(keys_directory EXIT 1 STDERR "--keys: .*: not a regular file"
       ARGS send --b64 --keys "${WORK}" "${WORK}/keyed.jsonl")
expect(keys_bad_line EXIT 1 STDERR "short.keys:2: the key of source 9 is not 64 hex digits"
       ARGS recv --keys "${WORK}/short.keys" "${WORK}/sealed.b64")
expect(keys_stats EXIT 0 STDOUT "round-trip mismatches +0\n"
       ARGS stats --keys "${WORK}/keys" "${WORK}/keyed.jsonl")
