# The man page names every command and option the tool's help prints, and
# none it does not: each command of `tvz --help` has a SYNOPSIS line, every
# option a command's `--help` lists is on that line and has an entry under
# OPTIONS, and the SYNOPSIS lists no option for a command whose help lacks
# it. Only option names are compared, never the wording around them.
# Variables: TVZ, MAN (tools/cli/tvz.1).
cmake_minimum_required(VERSION 3.25)

# The option names in TEXT ("-f, --force", "--unit NAME=TEXT", "[--b64]").
function(option_names text out)
  string(REGEX MATCHALL "(^|[][ ,|(])--?[A-Za-z0-9][-A-Za-z0-9]*" found "${text}")
  set(names "")
  foreach(f IN LISTS found)
    string(REGEX REPLACE "^[][ ,|(]" "" f "${f}")
    list(APPEND names "${f}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The options a command's help lists: its "options:" section, one entry a
# line beginning with two spaces and a dash; the names end where the
# description begins (two spaces, or ": " when several share one).
function(help_options command out)
  execute_process(COMMAND "${TVZ}" ${command} --help RESULT_VARIABLE rc
                  OUTPUT_VARIABLE help ERROR_QUIET TIMEOUT 30)
  if(NOT rc EQUAL 0)
    # A tvz built without the NATS client still prints the fleet's help.
    execute_process(COMMAND "${TVZ}" help ${command} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE help ERROR_QUIET TIMEOUT 30)
  endif()
  if(NOT rc EQUAL 0 OR NOT help MATCHES "\noptions:\n")
    message(SEND_ERROR "`tvz ${command} --help` prints no \"options:\" section")
    return()
  endif()
  string(REGEX REPLACE ".*\noptions:\n" "" help "${help}")
  string(REGEX REPLACE "\n\n.*" "" help "${help}")
  string(REPLACE ";" "," help "${help}")
  string(REPLACE "\n" ";" lines "${help}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  -")
      string(SUBSTRING "${line}" 2 -1 head)
      string(REGEX REPLACE "   *[^ ].*" "" head "${head}")
      string(REGEX REPLACE ": .*" "" head "${head}")
      option_names("${head}" found)
      list(APPEND names ${found})
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The commands of `tvz --help`.
execute_process(COMMAND "${TVZ}" --help OUTPUT_VARIABLE main ERROR_QUIET TIMEOUT 30)
string(REGEX REPLACE ".*\ncommands:\n" "" main "${main}")
string(REGEX REPLACE "\n\n.*" "" main "${main}")
string(REGEX MATCHALL "(^|\n)  [a-z]+" commands "${main}")
list(TRANSFORM commands REPLACE "^\n?  " "")
if(NOT commands)
  message(FATAL_ERROR "`tvz --help` lists no commands")
endif()

# The man page as plain text: "\-" is "-", font changes go.
file(READ "${MAN}" man)
string(REPLACE ";" "," man "${man}")
string(REPLACE "\\-" "-" man "${man}")
string(REGEX REPLACE "\\\\f[A-Z]" "" man "${man}")
string(REPLACE "\n" ";" man_lines "${man}")

# SYNOPSIS: the options of each ".B tvz <command>" up to the next ".br" or
# section. OPTIONS: the tag line after each ".TP".
set(section "")
set(synopsis_command "")
set(tag_next FALSE)
set(described "")
foreach(line IN LISTS man_lines)
  if(line MATCHES "^\\.SH +\"?([A-Z ]+)")
    set(section "${CMAKE_MATCH_1}")
    set(synopsis_command "")
    continue()
  endif()
  if(section STREQUAL "SYNOPSIS")
    if(line MATCHES "^\\.B +tvz +([a-z]+)")
      set(synopsis_command "${CMAKE_MATCH_1}")
      set(syn_${synopsis_command} "")
      list(APPEND synopsis_commands ${synopsis_command})
    elseif(line MATCHES "^\\.br")
      set(synopsis_command "")
    elseif(synopsis_command)
      option_names("${line}" found)
      list(APPEND syn_${synopsis_command} ${found})
    endif()
  elseif(section STREQUAL "OPTIONS")
    if(tag_next)
      option_names("${line}" found)
      list(APPEND described ${found})
      set(tag_next FALSE)
    elseif(line MATCHES "^\\.TP")
      set(tag_next TRUE)
    endif()
  endif()
endforeach()

set(all_help "")
foreach(command IN LISTS commands)
  if(NOT command IN_LIST synopsis_commands)
    message(SEND_ERROR "tvz.1: `tvz --help` lists the command ${command}, "
                       "which has no \".B tvz ${command}\" line in SYNOPSIS")
    continue()
  endif()
  help_options(${command} help)
  list(APPEND all_help ${help})
  foreach(option IN LISTS help)
    if(NOT option IN_LIST syn_${command})
      message(SEND_ERROR "tvz.1: `tvz ${command} --help` lists ${option}, "
                         "which the SYNOPSIS line of tvz ${command} lacks")
    endif()
    if(NOT option IN_LIST described)
      message(SEND_ERROR "tvz.1: `tvz ${command} --help` lists ${option}, "
                         "which has no entry (.TP) under OPTIONS")
    endif()
  endforeach()
  foreach(option IN LISTS syn_${command})
    if(NOT option IN_LIST help)
      message(SEND_ERROR "tvz.1: the SYNOPSIS line of tvz ${command} lists ${option}, "
                         "which `tvz ${command} --help` does not")
    endif()
  endforeach()
  list(LENGTH help n)
  message(STATUS "ok: tvz ${command}: ${n} options")
endforeach()

# The tool's own options (tvz --help, tvz --version) are entries too.
foreach(option IN LISTS described)
  if(NOT option IN_LIST all_help AND NOT option STREQUAL "--version")
    message(SEND_ERROR "tvz.1: OPTIONS describes ${option}, which no command's --help lists")
  endif()
endforeach()
execute_process(COMMAND "${TVZ}" --version RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "tvz.1 describes --version, which `tvz --version` refuses")
endif()
