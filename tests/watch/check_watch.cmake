# Runs gpusampler-watch as a user would and checks what it prints.
#   -DWATCH=<program> -DCASE=<name> [-DEMULATOR=wine] [-DNVML_MODULE=name]
#   [-DWORK_DIR=<scratch folder>] [-DDRIVE=Z:] [-DPROMTOOL=<program>]
#   [-DMONITOR_DOC=<docs/monitor.md>] [-DFAKE_LIBRARY=<stand-in library>]
#   [-DPYTHON=<python3>] [-DRUN_WATCH=<run-watch.sh>] [-DBUILD_DIR=<this build>]
#   [-DLIBRARY=<the library>] [-DSTRACE=<strace>]
#   [-DREADER=<held_file_reader.exe>]
cmake_minimum_required(VERSION 3.20)

# Runs the tool, with the environment's settings in `RUN_ENV` (a list of
# NAME=value) and in front of it the commands in `RUN_WRAPPER`; sets rc,
# out_text / err_text, out_count / err_count and out_lines / err_lines (one
# item a line).
function(run_watch)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${RUN_ENV} ${RUN_WRAPPER}
      ${EMULATOR} ${WATCH} ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 120)
  foreach(stream out err)
    string(REPLACE "\r" "" text "${${stream}}")
    string(REGEX REPLACE "\n$" "" text "${text}")
    if(text STREQUAL "")
      set(${stream}_lines "" PARENT_SCOPE)
    else()
      string(REPLACE "\n" ";" lines "${text}")
      set(${stream}_lines "${lines}" PARENT_SCOPE)
    endif()
    set(${stream}_text "${text}" PARENT_SCOPE)
    # Counted by newlines: a line may hold a semicolon, a list separator.
    set(count 0)
    if(NOT text STREQUAL "")
      string(REGEX REPLACE "[^\n]" "" breaks "${text}\n")
      string(LENGTH "${breaks}" count)
    endif()
    set(${stream}_count ${count} PARENT_SCOPE)
  endforeach()
  set(rc "${result}" PARENT_SCOPE)
endfunction()

function(fail what)
  message(FATAL_ERROR "${what}\n-- exit: ${rc}\n-- stdout:\n${out_text}\n-- stderr:\n${err_text}")
endfunction()

function(expect_count stream expected what)
  if(NOT ${stream}_count EQUAL expected)
    fail("${what}: ${${stream}_count} lines, expected ${expected}")
  endif()
endfunction()

function(expect_line index pattern what)
  list(GET out_lines ${index} line)
  if(NOT line MATCHES "${pattern}")
    fail("line ${index}: ${what}: ${line}")
  endif()
endfunction()

function(expect_success)
  if(NOT rc EQUAL 0)
    fail("the tool failed")
  endif()
endfunction()

set(csv_header "time,interval,seconds,device,bus_id,status,gpu_status,gpu_samples,gpu_mean,gpu_max,decoder_status,decoder_samples,decoder_mean,decoder_max,memory_status,memory_used_percent")
set(iso_time "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]Z")
set(statuses "Success|UnknownCudaDevice|NvmlUninitialized|NvmlDeviceNotFound|Failure|MetricNotSupported")
# One figure in csv: a status, then its values, empty when it failed.
set(csv_figure "(Success,[0-9]+,[0-9.]*,[0-9]*|(${statuses}),,,)")

# Milliseconds since midnight of a csv time (the tests stay within a day,
# or see a jump they do not count on).
function(csv_milliseconds time out)
  string(REGEX MATCH "T([0-9][0-9]):([0-9][0-9]):([0-9][0-9])\\.([0-9][0-9][0-9])Z" _ "${time}")
  math(EXPR ms "((${CMAKE_MATCH_1} * 60 + ${CMAKE_MATCH_2}) * 60 + ${CMAKE_MATCH_3}) * 1000 + 1${CMAKE_MATCH_4} - 1000")
  set(${out} ${ms} PARENT_SCOPE)
endfunction()

# Each row: its time, interval and device in turn, a status per figure, and
# for a success counts and figures that make sense together. Sets
# status_<device> (the row statuses in turn), times (one per interval) and
# field_<name>_<device> lists. A third argument numbers the first interval
# (default 1).
function(check_csv_rows intervals devices)
  set(first 1)
  if(ARGC GREATER 2)
    set(first ${ARGV2})
  endif()
  math(EXPR last "${first} + ${intervals} - 1")
  set(names time interval seconds device bus_id status gpu_status gpu_samples gpu_mean gpu_max decoder_status decoder_samples decoder_mean decoder_max memory_status memory_used_percent)
  # A second call starts afresh.
  foreach(device ${devices})
    set(status_${device} "")
    foreach(name ${names})
      set(field_${name}_${device} "")
    endforeach()
  endforeach()
  set(index 0)
  set(times "")
  foreach(interval RANGE ${first} ${last})
    set(interval_time "")
    foreach(device ${devices})
      math(EXPR index "${index} + 1")
      list(GET out_lines ${index} row)
      if(NOT row MATCHES "^${iso_time},[0-9]+,[0-9]+\\.[0-9][0-9][0-9],[0-9]+,[0-9a-f:.]*,(${statuses}),${csv_figure},${csv_figure},(Success,[0-9]+\\.[0-9][0-9]|(${statuses}),)$")
        fail("row ${index} is malformed: ${row}")
      endif()
      string(REPLACE "," ";" fields "${row}")
      set(position 0)
      foreach(name ${names})
        list(GET fields ${position} value)
        set(got_${name} "${value}")
        list(APPEND field_${name}_${device} "${value}")
        math(EXPR position "${position} + 1")
      endforeach()
      if(NOT got_interval EQUAL interval OR NOT got_device EQUAL device)
        fail("row ${index} is not interval ${interval}, device ${device}")
      endif()
      if(interval_time STREQUAL "")
        set(interval_time "${got_time}")
        list(APPEND times "${got_time}")
      elseif(NOT got_time STREQUAL interval_time)
        fail("row ${index}: the rows of an interval share its time")
      endif()
      if(got_gpu_status STREQUAL "Success" AND (got_gpu_samples EQUAL 0) STREQUAL (NOT got_gpu_mean STREQUAL ""))
        fail("row ${index}: a mean without samples or samples without a mean")
      endif()
      set(status_${device} "${status_${device}};${got_status}")
    endforeach()
  endforeach()
  foreach(device ${devices})
    set(status_${device} "${status_${device}}" PARENT_SCOPE)
    foreach(name ${names})
      set(field_${name}_${device} "${field_${name}_${device}}" PARENT_SCOPE)
    endforeach()
  endforeach()
  set(times "${times}" PARENT_SCOPE)
endfunction()

# The refusals of strict input: exit 2, one line on stderr naming `what`
# and giving what is accepted, nothing polled.
function(expect_refusal what)
  if(NOT rc EQUAL 2 OR NOT err_count EQUAL 1 OR NOT out_count EQUAL 0
     OR NOT err_text MATCHES "^gpusampler-watch: [^\n]*${what}[^\n]*(give|from|known)")
    fail("refused with one line naming ${what} and what it accepts")
  endif()
endfunction()

# What a csv row says after its bus id: the status and the three figures.
function(expect_csv_figures index expected what)
  list(GET out_lines ${index} row)
  string(REGEX MATCH "^[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,(.*)$" figures "${row}")
  set(figures "${CMAKE_MATCH_1}")
  if(NOT figures MATCHES "^${expected}$")
    fail("row ${index}: ${what}: '${figures}', expected '${expected}'")
  endif()
endfunction()

# The stand-in library's figures of a device that it serves as usual.
set(fake_figures "Success,[0-9]+,20.00,30")
set(fake_decoder "Success,[0-9]+,50.00,60")
set(fake_memory "Success,25.00")

# Runs the tool on the stand-in library (tests/fakes), which plays `play`.
macro(run_fake play)
  set(RUN_ENV "FAULTY_GPUSAMPLER=${play}")
  run_watch(--simulate --library "${FAKE_LIBRARY}" ${ARGN})
endmacro()

# Rows of a table: time, device, seven figures or "-", memory, status.
set(table_header "^time_utc +device +gpu_n +gpu_mean +gpu_max +dec_n +dec_mean +dec_max +memory_% +status$")
set(table_time "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]")

if(CASE STREQUAL "csv")
  run_watch(--simulate --count 3 --interval 0.2 --format csv)
  expect_success()
  expect_count(out 7 "a header and six rows")
  list(GET out_lines 0 header)
  if(NOT header STREQUAL csv_header)
    fail("csv header")
  endif()
  check_csv_rows(3 "0;1")
  if(NOT status_0 STREQUAL ";Success;Success;Success"
     OR NOT status_1 STREQUAL ";Success;Success;Success")
    fail("every row of the simulated machine succeeds")
  endif()
  # Each device its own bus id, as the CUDA driver gives it.
  list(GET field_bus_id_0 0 bus_0)
  list(GET field_bus_id_1 0 bus_1)
  if(NOT bus_0 MATCHES "^[0-9a-f]+:[0-9a-f]+:[0-9a-f]+\\.[0-9a-f]$" OR bus_0 STREQUAL bus_1)
    fail("distinct bus ids")
  endif()
  expect_count(err 0 "nothing on stderr")

elseif(CASE STREQUAL "jsonl")
  run_watch(--simulate --count 2 --interval 0.2 --format jsonl)
  expect_success()
  expect_count(out 4 "one object a device and interval")
  set(expected_order "1 0;1 1;2 0;2 1")
  set(index 0)
  foreach(line ${out_lines})
    string(JSON interval ERROR_VARIABLE bad GET "${line}" interval)
    if(bad)
      fail("not a JSON object: ${line}")
    endif()
    foreach(member time interval seconds device bus_id status gpu_status gpu_samples gpu_mean gpu_max decoder_status decoder_samples decoder_mean decoder_max memory_status memory_used_percent)
      string(JSON ${member} ERROR_VARIABLE bad GET "${line}" ${member})
      if(bad)
        fail("no member ${member}: ${line}")
      endif()
    endforeach()
    string(JSON decoder_type TYPE "${line}" decoder_mean)
    list(GET expected_order ${index} expected)
    math(EXPR index "${index} + 1")
    if(NOT "${interval} ${device}" STREQUAL expected OR NOT status STREQUAL "Success")
      fail("object ${index}: ${line}")
    endif()
    if(NOT time MATCHES "^${iso_time}$" OR NOT seconds GREATER 0)
      fail("time of object ${index}: ${line}")
    endif()
    if(NOT gpu_samples MATCHES "^[0-9]+$" OR memory_used_percent LESS_EQUAL 0 OR memory_used_percent GREATER 100)
      fail("figures of object ${index}: ${line}")
    endif()
    if(NOT decoder_type MATCHES "^(NUMBER|NULL)$")
      fail("decoder mean of object ${index}: ${line}")
    endif()
  endforeach()

elseif(CASE STREQUAL "table")
  run_watch(--simulate --count 2 --interval 0.2)
  expect_success()
  expect_count(out 5 "a header and four rows")
  expect_line(0 "${table_header}" "table header")
  foreach(index 1 2 3 4)
    expect_line(${index} "^${table_time} +[01] +[0-9]+ +[-0-9.]+ +[-0-9]+ +[0-9]+ +[-0-9.]+ +[-0-9]+ +[0-9]+\\.[0-9]  Success$" "table row")
  endforeach()

elseif(CASE STREQUAL "failing_device")
  # An unknown ordinal is named with its code in a row that keeps the
  # table's columns; the others go on.
  run_watch(--simulate --count 2 --interval 0.1 --devices 7,0)
  expect_success()
  expect_count(out 5 "a header and four rows")
  list(GET out_lines 0 header)
  string(FIND "${header}" "status" status_column)
  foreach(index 1 3)
    expect_line(${index} "^${table_time} +7 +- +- +- +- +- +- +-  UnknownCudaDevice$" "names the failing device")
    list(GET out_lines ${index} row)
    string(FIND "${row}" "UnknownCudaDevice" column)
    if(NOT column EQUAL status_column)
      fail("the status stays in its column")
    endif()
  endforeach()
  foreach(index 2 4)
    expect_line(${index} "^${table_time} +0 +[0-9]+ " "device 0's figures")
  endforeach()

elseif(CASE STREQUAL "library_lines_apart")
  # Device 1 has no decoder sampling (GPUSAMPLER_SIM_NO_DECODER=1). Its
  # memory is still shown; the library's line goes to stderr once, with a
  # count of its repeats at the end; the csv stays whole.
  run_watch(--simulate --count 3 --interval 0.1 --format csv)
  expect_success()
  expect_count(out 7 "a header and six rows")
  check_csv_rows(3 "0;1")
  if(NOT status_1 STREQUAL ";MetricNotSupported;MetricNotSupported;MetricNotSupported")
    fail("device 1 has no decoder sampling")
  endif()
  foreach(figure gpu_status decoder_status)
    if(NOT field_${figure}_1 STREQUAL "MetricNotSupported;MetricNotSupported;MetricNotSupported")
      fail("device 1's ${figure}")
    endif()
  endforeach()
  if(NOT field_memory_status_1 STREQUAL "Success;Success;Success" OR field_memory_used_percent_1 MATCHES "(^|;)(;|$)")
    fail("device 1's memory is shown")
  endif()
  set(line "Metric 4 not supported for device with CUDA num: 1")
  expect_count(err 2 "the library's line once, then its count")
  list(GET err_lines 0 first)
  list(GET err_lines 1 count)
  if(NOT first STREQUAL line OR NOT count MATCHES "^gpusampler-watch: device 1: \"${line}\" repeated [0-9]+ more times$")
    fail("the line once and its repeats counted")
  endif()

elseif(CASE STREQUAL "no_driver")
  run_watch(--count 1 --interval 0.1)
  if(rc EQUAL 0)
    message("SKIPPED: this machine has a driver")
    return()
  endif()
  expect_count(out 0 "nothing on stdout")
  expect_count(err 1 "one line")
  if(NOT err_text MATCHES "^gpusampler-watch: .*${NVML_MODULE}.*--simulate")
    fail("the line names ${NVML_MODULE} and --simulate")
  endif()

elseif(CASE STREQUAL "bad_options")
  # Each refused before any poll, naming the option and its range.
  foreach(args "--format;xml" "--interval;0" "--interval;-1" "--interval;1e-300"
               "--interval;0.0009" "--interval;86401" "--interval;abc"
               "--count;0" "--count;-3" "--devices;1,,2" "--devices;0,0"
               "--devices;1,2,1" "--devices;-1" "--devices" "--frobnicate")
    run_watch(--simulate ${args})
    list(GET args 0 option)
    expect_refusal("${option}")
  endforeach()
  run_watch(--simulate --devices 0,0)
  if(NOT err_text MATCHES "0 comes twice")
    fail("names the repeated ordinal")
  endif()

elseif(CASE STREQUAL "bad_simulator_settings")
  foreach(setting "GPUSAMPLER_SIM_DEVICES=-1" "GPUSAMPLER_SIM_DEVICES=abc"
                  "GPUSAMPLER_SIM_DEVICES=65" "GPUSAMPLER_SIM_DEVICES=2x"
                  "GPUSAMPLER_SIM_STEP_US=-1" "GPUSAMPLER_SIM_STEP_US=1.5"
                  "GPUSAMPLER_SIM_START_US=-5" "GPUSAMPLER_SIM_PERIOD_US=0"
                  "GPUSAMPLER_SIM_NO_DECODER=1,,0" "GPUSAMPLER_SIM_NO_DECODER=x"
                  "GPUSAMPLER_SIM_NO_DECODER=2" "GPUSAMPLER_SIM_LOST=0,"
                  "GPUSAMPLER_SIM_LOST=-1" "GPUSAMPLER_SIM_DECODER_READ_FAILS=2"
                  "GPUSAMPLER_SIM_DECODER_READ_FAILS=all" "GPUSAMPLER_SIM_DEVICE=3"
                  "GPUSAMPLER_SIM_DRIVER=rings" "GPUSAMPLER_SIM_DRIVER=RING")
    set(RUN_ENV "${setting}")
    run_watch(--simulate --count 1 --interval 0.1)
    string(REGEX REPLACE "=.*" "" name "${setting}")
    expect_refusal("${name}")
  endforeach()
  # Without --simulate they are none of the tool's business.
  set(RUN_ENV "GPUSAMPLER_SIM_DEVICES=abc")
  run_watch(--interval 0.1 --count 1 --devices 0,0)
  expect_refusal("--devices")

elseif(CASE STREQUAL "long_interval_loses_nothing")
  # A driver that takes a sample every 40 ms keeps the last 4 s: an
  # interval of 8 s is only whole when it is read several times. The tool
  # reads once a second, so only a delay of 3 s would lose samples.
  set(RUN_ENV "GPUSAMPLER_SIM_PERIOD_US=40000")
  run_watch(--simulate --count 1 --interval 8 --devices 0 --format csv)
  expect_success()
  check_csv_rows(1 "0")
  if(NOT field_gpu_status_0 STREQUAL "Success")
    fail("device 0 succeeds")
  endif()
  # 200 sample times, at most 68 of them idle in the simulated load cycle.
  string(REPLACE "." "" milliseconds "${field_seconds_0}")
  math(EXPR taken_at_most "${milliseconds} / 40 + 2")
  if(NOT field_gpu_samples_0 GREATER 100 OR field_gpu_samples_0 GREATER taken_at_most)
    fail("more samples than the driver holds at once, as many as it took: ${field_gpu_samples_0}")
  endif()

elseif(CASE MATCHES "^exactly_once_(.+)$")
  # Every sample the simulated driver hands to a read from the end of the
  # first interval on (its record starts at the first memory query after a
  # read) is shown exactly once: the counts and maxima of the later rows add up
  # to the record, and so do their sums (count times the mean: exact below
  # 100 samples a row, within one below 200). The stepped clock makes the
  # run the same every time; four devices read in turn leave more waiting
  # than the tool's room of 32, so it reads again within an interval, yet
  # less than the driver's ring holds.
  set(reading "${CMAKE_MATCH_1}")
  set(record "${WORK_DIR}/record.txt")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  set(RUN_ENV GPUSAMPLER_SIM_DEVICES=4 GPUSAMPLER_SIM_PERIOD_US=1000
    GPUSAMPLER_SIM_STEP_US=3000 GPUSAMPLER_SIM_START_US=0
    "GPUSAMPLER_SIM_RECORD=${DRIVE}${record}" "GPUSAMPLER_SIM_DRIVER=${reading}")
  set(intervals 30)
  run_watch(--simulate --count ${intervals} --interval 0.05 --format csv)
  expect_success()
  check_csv_rows(${intervals} "0;1;2;3")
  file(STRINGS "${record}" record_lines)
  list(LENGTH record_lines streams)
  if(NOT streams EQUAL 8)
    fail("a record line for each stream: ${record_lines}")
  endif()
  set(reread FALSE)
  foreach(line ${record_lines})
    if(NOT line MATCHES "^device=([0-9]) stream=(gpu|decoder) reads=[0-9]+ history=[0-9]+ made=([0-9]+) sum=([0-9]+) max=([0-9]+) left=[0-9]+ dropped=([0-9]+)$")
      fail("a record line: ${line}")
    endif()
    set(device ${CMAKE_MATCH_1})
    set(stream ${CMAKE_MATCH_2})
    set(made ${CMAKE_MATCH_3})
    set(made_sum ${CMAKE_MATCH_4})
    set(made_max ${CMAKE_MATCH_5})
    if(NOT CMAKE_MATCH_6 EQUAL 0)
      fail("the driver's ring let go of samples no read had taken, which no host could show: ${line}")
    endif()
    set(shown 0)
    set(shown_sum 0)
    set(shown_max 0)
    set(sum_slack 0)
    math(EXPR last_row "${intervals} - 1")
    foreach(row RANGE 1 ${last_row})
      list(GET field_${stream}_samples_${device} ${row} count)
      list(GET field_${stream}_mean_${device} ${row} mean)
      list(GET field_${stream}_max_${device} ${row} max)
      if(count EQUAL 0)
        continue()
      elseif(count GREATER 199)
        fail("at most 199 samples a row, for a sum within one: ${count}")
      elseif(count GREATER 99)
        math(EXPR sum_slack "${sum_slack} + 1")
      endif()
      if(count GREATER 32)
        set(reread TRUE)
      endif()
      string(REPLACE "." "" hundredths "${mean}")
      math(EXPR shown "${shown} + ${count}")
      math(EXPR shown_sum "${shown_sum} + (${hundredths} * ${count} + 50) / 100")
      if(max GREATER shown_max)
        set(shown_max ${max})
      endif()
    endforeach()
    math(EXPR sum_off "${shown_sum} - ${made_sum}")
    if(sum_off LESS 0)
      math(EXPR sum_off "-(${sum_off})")
    endif()
    if(NOT shown EQUAL made OR sum_off GREATER sum_slack OR NOT shown_max EQUAL made_max)
      fail("device ${device} ${stream}: shown ${shown} samples (sum ${shown_sum}, max ${shown_max}), the driver made ${made} (sum ${made_sum}, max ${made_max})")
    endif()
  endforeach()
  if(NOT reread)
    fail("some interval had more samples than the tool's room")
  endif()

elseif(CASE STREQUAL "output_file")
  # The file holds the last interval's whole report; stdout stays quiet; no
  # temporary file is left beside it.
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  run_watch(--simulate --count 3 --interval 0.1 --format csv --output "${DRIVE}${WORK_DIR}/watch.csv")
  expect_success()
  expect_count(out 0 "nothing on stdout")
  file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/*" "${WORK_DIR}/.*")
  if(NOT left STREQUAL "watch.csv")
    fail("only the file is left: ${left}")
  endif()
  file(READ "${WORK_DIR}/watch.csv" out)
  set(out_text "${out}")
  string(REGEX REPLACE "\n$" "" out "${out}")
  string(REPLACE "\n" ";" out_lines "${out}")
  list(LENGTH out_lines rows)
  if(NOT rows EQUAL 3)
    fail("a header and the last interval's two rows")
  endif()
  check_csv_rows(1 "0;1" 3)
  # A name of 250 characters, the longest most file systems take being 255:
  # the temporary file beside it still fits.
  string(REPEAT "n" 246 long_name)
  set(long_name "${long_name}.csv")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  run_watch(--simulate --count 2 --interval 0.1 --format csv --output "${DRIVE}${WORK_DIR}/${long_name}")
  expect_success()
  file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/*" "${WORK_DIR}/.*")
  if(NOT left STREQUAL long_name)
    fail("a file of 250 characters, and nothing else: ${left}")
  endif()

elseif(CASE STREQUAL "output_refusals")
  # What is not a file to replace is refused at start, as a bad option is,
  # and left as it was: an interval of a day would pass before any write.
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}/folder")
  get_filename_component(watch_dir "${WATCH}" DIRECTORY)
  get_filename_component(watch_name "${WATCH}" NAME)
  # The same files under other names: compared as files, not as names.
  file(CREATE_LINK "${WATCH}" "${WORK_DIR}/program-link")
  file(CREATE_LINK "${LIBRARY}" "${WORK_DIR}/library-link")
  set(refused "folder" "no/such/folder/watch.prom" "program-link" "library-link"
    "${watch_dir}/./${watch_name}")
  if(NOT WIN32 AND NOT EMULATOR)
    execute_process(COMMAND mkfifo "${WORK_DIR}/fifo" COMMAND_ERROR_IS_FATAL ANY)
    file(CREATE_LINK "folder" "${WORK_DIR}/link-to-folder" SYMBOLIC)
    file(CREATE_LINK "loop-b" "${WORK_DIR}/loop-a" SYMBOLIC)
    file(CREATE_LINK "loop-a" "${WORK_DIR}/loop-b" SYMBOLIC)
    list(APPEND refused /dev/null fifo link-to-folder loop-a)
    if(PYTHON)
      execute_process(COMMAND ${PYTHON} -c "import socket, sys
socket.socket(socket.AF_UNIX).bind(sys.argv[1])" "${WORK_DIR}/socket"
        COMMAND_ERROR_IS_FATAL ANY)
      list(APPEND refused socket)
    endif()
  endif()
  file(SHA256 "${WATCH}" program_before)
  file(SHA256 "${LIBRARY}" library_before)
  foreach(path ${refused})
    if(NOT IS_ABSOLUTE "${path}")
      set(path "${WORK_DIR}/${path}")
    endif()
    run_watch(--simulate --interval 86400 --output "${DRIVE}${path}")
    expect_refusal("--output")
  endforeach()
  # The library that --library names, by the same name.
  run_watch(--simulate --interval 86400 --library "${DRIVE}${LIBRARY}" --output "${DRIVE}${LIBRARY}")
  expect_refusal("--output")
  file(SHA256 "${WATCH}" program_after)
  file(SHA256 "${LIBRARY}" library_after)
  if(NOT program_after STREQUAL program_before OR NOT library_after STREQUAL library_before)
    fail("the program and the library are as they were")
  endif()
  file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/folder/*" "${WORK_DIR}/.*")
  if(left)
    fail("nothing written: ${left}")
  endif()
  if(NOT WIN32 AND NOT EMULATOR)
    # A folder the tool cannot write to: another user's, for root.
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL "0")
      set(RUN_WRAPPER setpriv --reuid=nobody --regid=nogroup --clear-groups)
      run_watch(--help)
    else()
      file(CHMOD "${WORK_DIR}/folder" PERMISSIONS OWNER_READ OWNER_EXECUTE)
      set(rc 0)
    endif()
    if(rc EQUAL 0)
      run_watch(--simulate --interval 86400 --output "${WORK_DIR}/folder/watch.prom")
      expect_refusal("--output")
    else()
      message("nobody cannot run ${WATCH}: the unwritable folder is not tried")
    endif()
    set(RUN_WRAPPER "")
    file(CHMOD "${WORK_DIR}/folder" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()

elseif(CASE STREQUAL "output_through_links")
  # A link is kept: the file it names, through a chain of them, is
  # replaced; one that names no file yet names the report after the run.
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}/files")
  file(WRITE "${WORK_DIR}/files/real.csv" "old\n")
  file(CREATE_LINK "files/real.csv" "${WORK_DIR}/first.csv" SYMBOLIC)
  file(CREATE_LINK "first.csv" "${WORK_DIR}/watch.csv" SYMBOLIC)
  file(CREATE_LINK "files/new.csv" "${WORK_DIR}/dangling.csv" SYMBOLIC)
  foreach(link watch dangling)
    run_watch(--simulate --count 2 --interval 0.1 --format csv --output "${WORK_DIR}/${link}.csv")
    expect_success()
  endforeach()
  foreach(link watch first dangling)
    if(NOT IS_SYMLINK "${WORK_DIR}/${link}.csv")
      fail("${link}.csv is still a link")
    endif()
  endforeach()
  foreach(file real new)
    file(READ "${WORK_DIR}/files/${file}.csv" text)
    if(NOT text MATCHES "^${csv_header}\n")
      fail("files/${file}.csv holds the report: ${text}")
    endif()
  endforeach()
  file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/.*" "${WORK_DIR}/files/.*")
  if(left)
    fail("nothing left beside them: ${left}")
  endif()

elseif(CASE STREQUAL "output_leftovers")
  # What earlier runs of the tool left beside the file is removed; files of
  # a running one, of other files or of other programs are not.
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  set(ours .watch.prom.gpusampler-watch.)
  set(kept "${ours}12x" "${ours}" ".other.prom.gpusampler-watch.2147483646"
    "watch.prom.gpusampler-watch.2147483646" ".watch.prom.A1b2C3" ".watch.prom.tmp")
  set(removed "${ours}2147483646")
  if(NOT WIN32 AND NOT EMULATOR)
    execute_process(COMMAND sh -c "sleep 60 >/dev/null 2>&1 & echo $!"
      OUTPUT_VARIABLE running OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND kept "${ours}${running}")
  endif()
  foreach(name ${kept} ${removed})
    file(WRITE "${WORK_DIR}/${name}" "")
  endforeach()
  run_watch(--simulate --count 1 --interval 0.1 --format prometheus --output "${DRIVE}${WORK_DIR}/watch.prom")
  if(running)
    execute_process(COMMAND kill ${running})
  endif()
  expect_success()
  file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/*" "${WORK_DIR}/.*")
  list(SORT left)
  set(expected ${kept} watch.prom)
  list(SORT expected)
  if(NOT left STREQUAL expected)
    fail("left ${left}, expected ${expected}")
  endif()

elseif(CASE STREQUAL "killed_run")
  # Killed with SIGKILL while its temporary file exists, the tool leaves a
  # file that another user can read (as node_exporter runs), and the next
  # run removes it. The file is made with its final mode, not changed later.
  if(NOT STRACE)
    message("SKIPPED: strace not found (apt-get install strace)")
    return()
  endif()
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  set(prom "${WORK_DIR}/watch.prom")
  # LeakSanitizer, in an instrumented build, cannot run traced.
  set(RUN_ENV "ASAN_OPTIONS=detect_leaks=0")
  if(DEFINED ENV{ASAN_OPTIONS})
    set(RUN_ENV "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:detect_leaks=0")
  endif()
  set(RUN_WRAPPER sh -c "umask 022
    exec \"$@\"" sh ${STRACE} -f -qq -o "${WORK_DIR}/trace.txt"
    -e trace=open,openat,creat,chmod,fchmod,fchmodat)
  run_watch(--simulate --count 1 --interval 0.1 --format prometheus --output "${prom}")
  expect_success()
  file(STRINGS "${WORK_DIR}/trace.txt" made REGEX "\"[^\"]*/\\.watch\\.prom\\.[^\"]*\", [^)]*O_CREAT")
  file(STRINGS "${WORK_DIR}/trace.txt" changed REGEX "chmod")
  if(NOT made OR NOT made MATCHES ", 0?6[46][46]\\) = [0-9]" OR changed)
    fail("the temporary file made readable by all, and its mode never changed:\n${made}\n${changed}")
  endif()

  set(RUN_WRAPPER sh -c "umask 022
    exec \"$@\"" sh ${STRACE} -f -qq -o /dev/null -e trace=rename,renameat,renameat2
    -e inject=rename,renameat,renameat2:signal=KILL)
  run_watch(--simulate --count 1 --interval 0.1 --format prometheus --output "${prom}")
  file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/.watch.prom.*")
  list(LENGTH left leftovers)
  if(rc EQUAL 0 OR NOT leftovers EQUAL 1)
    fail("killed before the rename, the temporary file is left: ${left}")
  endif()
  set(RUN_ENV "")
  set(RUN_WRAPPER sh -c "umask 022
    exec \"$@\"" sh)
  run_watch(--simulate --count 1 --interval 0.1 --format prometheus --output "${prom}")
  expect_success()
  file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/.*")
  if(left)
    fail("the next run removes what the killed one left: ${left}")
  endif()
  execute_process(COMMAND stat -c %a "${prom}" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT mode STREQUAL "644")
    fail("the report's mode under umask 022: ${mode}")
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    execute_process(COMMAND setpriv --reuid=nobody --regid=nogroup --clear-groups
        sh -c "cat '${prom}'" RESULT_VARIABLE read_rc OUTPUT_VARIABLE read_text ERROR_VARIABLE read_err)
    if(NOT read_rc EQUAL 0 OR NOT read_text MATCHES "# TYPE gpusampler_")
      fail("nobody reads the report: ${read_err}")
    endif()
  endif()

elseif(CASE STREQUAL "hangup")
  # A closed terminal (SIGHUP) ends the run cleanly, as SIGTERM does: exit
  # 0, the last whole report in place, no temporary file left.
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  set(csv "${WORK_DIR}/watch.csv")
  set(RUN_WRAPPER sh -c "\"$@\" &
    pid=$!
    until [ -s '${csv}' ]
    do sleep 0.02
    done
    kill -HUP $pid
    wait $pid" sh)
  run_watch(--simulate --interval 0.05 --format csv --output "${csv}")
  expect_success()
  file(GLOB left RELATIVE "${WORK_DIR}" "${WORK_DIR}/*" "${WORK_DIR}/.*")
  if(NOT left STREQUAL "watch.csv")
    fail("only the file is left: ${left}")
  endif()

elseif(CASE STREQUAL "held_by_reader")
  # Windows: a reader that has the file open without sharing its deletion
  # (plain fopen, Python's open) holds the rename off. The tool tries again
  # for a while; past that it drops the report with one warning, tries again
  # at each interval and goes on.
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  set(csv "${WORK_DIR}/watch.csv")
  # Runs `ARGN` in the background, under wine, its output into `log`.
  function(start log)
    execute_process(COMMAND sh -c "\"$@\" >'${log}' 2>&1 </dev/null &" sh ${EMULATOR} ${ARGN})
  endfunction()
  function(wait_for path what)
    foreach(attempt RANGE 1200)
      if(EXISTS "${path}")
        return()
      endif()
      execute_process(COMMAND sleep 0.05)
    endforeach()
    fail("waited a minute for ${what}")
  endfunction()
  function(expect_last_interval count)
    file(STRINGS "${csv}" rows)
    list(GET rows -1 last)
    list(LENGTH rows lines)
    if(NOT lines EQUAL 3 OR NOT last MATCHES "^[^,]+,${count},[^,]+,1,")
      fail("the file holds interval ${count}: ${rows}")
    endif()
  endfunction()
  run_watch(--simulate --count 1 --interval 0.05 --format csv --output "${DRIVE}${csv}")
  expect_success()

  # Held 20 ms at a time, again and again: each report takes its place.
  start("${WORK_DIR}/loop.log" ${READER} loop "${DRIVE}${csv}" 20
    "${DRIVE}${WORK_DIR}/stop" "${DRIVE}${WORK_DIR}/loop.result")
  run_watch(--simulate --count 20 --interval 0.05 --format csv --output "${DRIVE}${csv}")
  file(WRITE "${WORK_DIR}/stop" "")
  wait_for("${WORK_DIR}/loop.result" "the looping reader")
  expect_success()
  foreach(line ${err_lines})
    # A reader stalled past the retries on a busy machine is no fault.
    if(NOT line MATCHES "^gpusampler-watch: (warning: cannot replace|replaced) ")
      fail("only the warnings of a held file")
    endif()
  endforeach()
  if(err_lines)
    expect_last_interval("[0-9]+")
  else()
    expect_last_interval(20)
  endif()
  file(READ "${WORK_DIR}/loop.result" held)
  if(NOT held MATCHES "^held [1-9]")
    fail("the reader held the file: ${held}")
  endif()

  # Held until released: one warning, and the run goes on.
  start("${WORK_DIR}/hold.log" ${READER} hold "${DRIVE}${csv}"
    "${DRIVE}${WORK_DIR}/held" "${DRIVE}${WORK_DIR}/release" "${DRIVE}${WORK_DIR}/hold.result")
  wait_for("${WORK_DIR}/held" "the reader to hold the file")
  execute_process(COMMAND sh -c "{ \"$@\" >'${WORK_DIR}/out' 2>'${WORK_DIR}/err' </dev/null
      echo $? >'${WORK_DIR}/rc'
    } >/dev/null 2>&1 &" sh ${EMULATOR} ${WATCH} --simulate --count 100 --interval 0.05
      --format csv --output "${DRIVE}${csv}")
  foreach(attempt RANGE 1200)
    # The background shell may not have opened its err file yet.
    set(err_text "")
    if(EXISTS "${WORK_DIR}/err")
      file(READ "${WORK_DIR}/err" err_text)
    endif()
    if(err_text MATCHES "warning" OR EXISTS "${WORK_DIR}/rc")
      break()
    endif()
    execute_process(COMMAND sleep 0.05)
  endforeach()
  file(WRITE "${WORK_DIR}/release" "")
  wait_for("${WORK_DIR}/rc" "the tool to end")
  wait_for("${WORK_DIR}/hold.result" "the holding reader")
  file(STRINGS "${WORK_DIR}/rc" rc)
  file(READ "${WORK_DIR}/err" err_text)
  string(REPLACE "\r" "" err_text "${err_text}")
  if(NOT rc EQUAL 0 OR NOT err_text MATCHES "^gpusampler-watch: warning: cannot replace [^\n]*watch.csv while a reader holds it open: [^\n]*\\(error [0-9]+\\)[^\n]*\ngpusampler-watch: replaced [^\n]*watch.csv again, after dropping [0-9]+ reports?\n$")
    fail("one warning with the system's error, one line when it is replaced again")
  endif()
  expect_last_interval(100)

elseif(CASE STREQUAL "prometheus")
  run_watch(--simulate --count 1 --interval 0.2 --format prometheus)
  expect_success()
  set(families "")
  # Semicolons would split the list.
  string(REPLACE ";" "," lines "${out_text}")
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line ${lines})
    if(line MATCHES "^# TYPE ([a-z_]+) (gauge|counter|summary)$")
      list(APPEND families ${CMAKE_MATCH_1})
      if(CMAKE_MATCH_2 STREQUAL "counter" AND NOT CMAKE_MATCH_1 MATCHES "_total$")
        fail("a counter's name ends in _total: ${line}")
      endif()
      if(NOT CMAKE_MATCH_2 STREQUAL "counter" AND CMAKE_MATCH_1 MATCHES "_total$")
        fail("only a counter's name ends in _total: ${line}")
      endif()
    elseif(line MATCHES "^# HELP [a-z_]+ .")
    elseif(line MATCHES "^gpusampler_(build|driver)_info{version=\"[^\"]*\"} 1$")
    elseif(line MATCHES "^([a-z_]+)\\{cuda_device=\"([0-9]+)\",pci_bus_id=\"([0-9a-f:.]+)\"[,}]")
      string(REGEX REPLACE "_(sum|count)$" "" family "${CMAKE_MATCH_1}")
      list(FIND families "${family}" known)
      if(known EQUAL -1)
        fail("a series after its family's TYPE: ${line}")
      endif()
      set(bus_${CMAKE_MATCH_2} "${CMAKE_MATCH_3}")
    else()
      fail("not a line of the exposition format with both labels: ${line}")
    endif()
  endforeach()
  foreach(family gpusampler_gpu_utilization_ratio gpusampler_decoder_utilization_ratio
                 gpusampler_memory_used_ratio gpusampler_figure_ok gpusampler_figure_result
                 gpusampler_device_info gpusampler_build_info gpusampler_driver_info)
    list(FIND families ${family} known)
    if(known EQUAL -1)
      fail("no ${family}")
    endif()
  endforeach()
  if(bus_0 STREQUAL "" OR bus_0 STREQUAL bus_1)
    fail("each device its bus id")
  endif()
  if(NOT out_text MATCHES "gpusampler_figure_result{cuda_device=\"1\",pci_bus_id=\"[^\"]+\",figure=\"memory\"} 0\n")
    fail("a result per device and figure")
  endif()

elseif(CASE STREQUAL "promtool")
  # promtool reads the exposition from stdin and lints it: a healthy
  # machine's, and one whose devices fail (a lost GPU, no decoder).
  if(NOT PROMTOOL)
    message("SKIPPED: promtool not found (apt-get install prometheus)")
    return()
  endif()
  foreach(settings "GPUSAMPLER_SIM_DEVICES=2" "GPUSAMPLER_SIM_DEVICES=3;GPUSAMPLER_SIM_LOST=0;GPUSAMPLER_SIM_NO_DECODER=2")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env ${settings} sh -c "exec \"$@\" 2>/dev/null" sh
        ${WATCH} --simulate --count 1 --interval 0.3 --format prometheus
      COMMAND ${PROMTOOL} check metrics
      RESULTS_VARIABLE results OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
    set(rc "${results}")
    set(out_text "${out}")
    set(err_text "${err}")
    if(NOT results STREQUAL "0;0" OR NOT out STREQUAL "" OR NOT err STREQUAL "")
      fail("promtool accepts the output of ${settings} without a remark")
    endif()
  endforeach()

elseif(CASE STREQUAL "write_errors")
  # A full disk or a closed stdout ends the run with one line and exit 1.
  set(RUN_WRAPPER sh -c "exec \"$@\" >/dev/full" sh)
  run_watch(--simulate --count 2 --interval 0.1 --format csv)
  if(NOT rc EQUAL 1 OR NOT err_count EQUAL 1 OR NOT err_text MATCHES "^gpusampler-watch: cannot write to standard output: ")
    fail("/dev/full: one line, exit 1")
  endif()
  set(RUN_WRAPPER sh -c "exec \"$@\" >&-" sh)
  run_watch(--simulate --count 2 --interval 0.1 --format csv)
  if(NOT rc EQUAL 1 OR NOT err_count EQUAL 1 OR NOT err_text MATCHES "^gpusampler-watch: cannot write to standard output")
    fail("closed stdout: one line, exit 1")
  endif()
  # SIGPIPE ends the run as it ends any filter; where it is ignored, the
  # broken pipe is a write error.
  # (No semicolons in the scripts: they would split the wrapper's list.)
  set(pipe_to_head "{ \"$@\"
    echo \"exit $?\" >&2
  } | head -n 1 >/dev/null")
  set(RUN_WRAPPER sh -c "${pipe_to_head}" sh env --default-signal=PIPE)
  run_watch(--simulate --interval 0.05 --format csv)
  expect_success()
  if(NOT err_text STREQUAL "exit 141")
    fail("SIGPIPE ends the run silently, as the signal's death")
  endif()
  set(RUN_WRAPPER sh -c "${pipe_to_head}" sh env --ignore-signal=PIPE)
  run_watch(--simulate --interval 0.05 --format csv)
  if(NOT err_text MATCHES "^gpusampler-watch: cannot write to standard output: [^\n]+\nexit 1$")
    fail("broken pipe with SIGPIPE ignored: one line, exit 1")
  endif()
  # A closed stderr takes the library's lines with it, not into the csv.
  set(RUN_WRAPPER sh -c "exec \"$@\" 2>&-" sh)
  set(RUN_ENV GPUSAMPLER_SIM_NO_DECODER=1)
  run_watch(--simulate --count 2 --interval 0.1 --format csv)
  expect_success()
  expect_count(out 5 "a header and four rows")
  check_csv_rows(2 "0;1")

elseif(CASE STREQUAL "stall")
  # Stopped for 1.5 s in its second interval and resumed: one row covers
  # the stall, and the next interval starts then instead of rows of the
  # missed intervals back to back. In a session of its own: a process
  # group with a stopped member gets SIGHUP from the kernel when it is
  # orphaned, whichever process of the test run left it.
  set(csv "${WORK_DIR}/stall.csv")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  file(TOUCH "${csv}")
  set(RUN_WRAPPER sh -c "setsid \"$@\" >'${csv}' &
    pid=$!
    until [ \"$(wc -l <'${csv}')\" -ge 3 ]
    do sleep 0.02
    done
    kill -STOP $pid
    sleep 1.5
    kill -CONT $pid
    wait $pid" sh)
  run_watch(--simulate --count 6 --interval 0.2 --format csv)
  expect_success()
  file(READ "${csv}" out)
  string(REGEX REPLACE "\n$" "" out "${out}")
  string(REPLACE "\n" ";" out_lines "${out}")
  set(out_text "${out}")
  check_csv_rows(6 "0;1")
  set(stalls 0)
  foreach(seconds ${field_seconds_0})
    if(seconds GREATER_EQUAL 1.5)
      math(EXPR stalls "${stalls} + 1")
    endif()
  endforeach()
  if(NOT stalls EQUAL 1)
    fail("one row covers the stall: ${field_seconds_0}")
  endif()
  set(previous "")
  foreach(time ${times})
    csv_milliseconds("${time}" ms)
    if(NOT previous STREQUAL "")
      math(EXPR gap "${ms} - ${previous}")
      # Half an interval at least, a replayed one none (wall-clock
      # milliseconds against the tool's steady clock: some slack).
      if(gap LESS 80 AND gap GREATER -1)
        fail("rows ${gap} ms apart: missed intervals replayed")
      endif()
    endif()
    set(previous ${ms})
  endforeach()

elseif(CASE STREQUAL "help_matches_docs")
  # Every option of --help, with its default and what it accepts, is a row
  # of the monitor's documented option table in the same words, in the same
  # order.
  run_watch(--help)
  expect_success()
  # Semicolons would split the lists.
  string(REPLACE ";" "<semicolon>" help "${out_text}")
  string(REPLACE "\n" ";" help_lines "${help}")
  set(help_options "")
  set(field "")
  foreach(line ${help_lines})
    if(line MATCHES "^  ((--[a-z]+)( [A-Z]+)?)")
      list(APPEND help_options "${CMAKE_MATCH_1}")
      set(option "${CMAKE_MATCH_2}")
      set(field "")
    elseif(line MATCHES "^ +(default|accepts): (.*)$")
      set(field ${CMAKE_MATCH_1})
      set(${field}${option} "${CMAKE_MATCH_2}")
    elseif(NOT field STREQUAL "" AND line MATCHES "^ +(.*)$")
      string(APPEND ${field}${option} " ${CMAKE_MATCH_1}")
    else()
      set(field "")
    endif()
  endforeach()
  foreach(option ${help_options})
    string(REGEX REPLACE " .*" "" option "${option}")
    if("${default${option}}" STREQUAL "" OR "${accepts${option}}" STREQUAL "")
      fail("--help gives ${option} a default and what it accepts")
    endif()
  endforeach()

  file(READ "${MONITOR_DOC}" doc)
  string(REPLACE ";" "<semicolon>" doc "${doc}")
  string(FIND "${doc}" "\n| option | default | accepts |" start)
  if(start EQUAL -1)
    fail("no option table in ${MONITOR_DOC}")
  endif()
  string(SUBSTRING "${doc}" ${start} -1 doc)
  string(REPLACE "\n" ";" doc_lines "${doc}")
  set(doc_options "")
  set(in_table FALSE)
  foreach(line ${doc_lines})
    if(line MATCHES "^\\| option \\| default \\| accepts \\|")
      set(in_table TRUE)
    elseif(in_table AND line MATCHES "^\\| `((--[a-z]+)( [A-Z]+)?)` \\| ([^|]+) \\| ([^|]+) \\|")
      list(APPEND doc_options "${CMAKE_MATCH_1}")
      set(option "${CMAKE_MATCH_2}")
      set(cell_default "${CMAKE_MATCH_4}")
      set(cell_accepts "${CMAKE_MATCH_5}")
      foreach(field default accepts)
        if(NOT cell_${field} STREQUAL "${${field}${option}}")
          fail("${option}: the docs' ${field} '${cell_${field}}', --help's '${${field}${option}}'")
        endif()
      endforeach()
    elseif(in_table AND NOT line MATCHES "^\\|---")
      break()
    endif()
  endforeach()
  if(NOT doc_options STREQUAL help_options)
    fail("the docs' options '${doc_options}', --help's '${help_options}'")
  endif()

  # The formats likewise: each with what it prints and whether it has a
  # header line.
  set(help_formats "")
  set(in_formats FALSE)
  foreach(line ${help_lines})
    if(line STREQUAL "Formats of --format:")
      set(in_formats TRUE)
    elseif(in_formats AND line MATCHES "^  ([a-z]+) +(.*)$")
      set(format "${CMAKE_MATCH_1}")
      list(APPEND help_formats "${format}")
      set(prints_${format} "${CMAKE_MATCH_2}")
    elseif(in_formats AND line MATCHES "^ +header line: (yes|no)$")
      set(header_${format} "${CMAKE_MATCH_1}")
    elseif(in_formats AND line MATCHES "^ +(.*)$")
      string(APPEND prints_${format} " ${CMAKE_MATCH_1}")
    elseif(in_formats)
      break()
    endif()
  endforeach()
  if(help_formats STREQUAL "")
    fail("--help lists the formats")
  endif()
  set(doc_formats "")
  set(in_table FALSE)
  foreach(line ${doc_lines})
    if(line MATCHES "^\\| format \\| header line \\| prints \\|")
      set(in_table TRUE)
    elseif(in_table AND line MATCHES "^\\| `([a-z]+)` \\| (yes|no) \\| ([^|]+) \\|$")
      set(format "${CMAKE_MATCH_1}")
      list(APPEND doc_formats "${format}")
      if(NOT CMAKE_MATCH_2 STREQUAL "${header_${format}}" OR NOT CMAKE_MATCH_3 STREQUAL "${prints_${format}}")
        fail("${format}: the docs' '${CMAKE_MATCH_2} | ${CMAKE_MATCH_3}', --help's '${header_${format}} | ${prints_${format}}'")
      endif()
    elseif(in_table AND NOT line MATCHES "^\\|---")
      break()
    endif()
  endforeach()
  if(NOT doc_formats STREQUAL help_formats)
    fail("the docs' formats '${doc_formats}', --help's '${help_formats}'")
  endif()

elseif(CASE STREQUAL "library_faults")
  # A count above the room given, or none at all, is the library's fault:
  # that figure fails with one line, and the run and the other figures go
  # on. Device 1 is served as usual. Each case: the play, device 0's
  # figures, the fault's words.
  set(fault_cases
    "gpu_count_above_room|Failure,Failure,,,,${fake_decoder}|gave a GPU count of 33 for room for 32, so the GPU figure"
    "decoder_count_unwritten|Failure,${fake_figures},Failure,,,|left the decoder count unwritten, so the decoder figure"
    "huge_gpu_count_on_failure|Failure,Failure,,,,Failure,,,|gave a GPU count of 4000000000 for room for 32, so the GPU figure")
  foreach(fault_case ${fault_cases})
    string(REPLACE "|" ";" fault_case "${fault_case}")
    list(GET fault_case 0 play)
    list(GET fault_case 1 figures)
    list(GET fault_case 2 words)
    run_fake(${play} --devices 0,1 --count 2 --interval 0.1 --format csv)
    expect_success()
    expect_count(out 5 "${play}: a header and four rows")
    check_csv_rows(2 "0;1")
    foreach(index 1 3)
      expect_csv_figures(${index} "${figures},${fake_memory}" "${play}: device 0")
    endforeach()
    foreach(index 2 4)
      expect_csv_figures(${index} "Success,${fake_figures},${fake_decoder},${fake_memory}" "${play}: device 1")
    endforeach()
    # The fault at every read, from the priming one on: shown once, then
    # counted.
    set(line "gpusampler-watch: device 0: library fault: GetMetricsBounded ${words} fails")
    expect_count(err 2 "${play}: the fault's line and its repeats")
    list(GET err_lines 0 first)
    list(GET err_lines 1 repeats)
    if(NOT first MATCHES "^${line}$" OR NOT repeats MATCHES "^gpusampler-watch: device 0: \"library fault: [^\"]+\" repeated 2 more times$")
      fail("${play}: one line names the fault, one counts its repeats")
    endif()
  endforeach()

elseif(CASE STREQUAL "samples_total_sums_intervals")
  # With the stepped clock two runs read the same samples: the summaries'
  # counts of one are the running sums of the other's interval counts, from
  # interval 1 on (the history of the priming read is not counted).
  set(RUN_ENV "GPUSAMPLER_SIM_STEP_US=166000")
  run_watch(--simulate --count 3 --interval 0.1 --format csv)
  expect_success()
  check_csv_rows(3 "0;1")
  run_watch(--simulate --count 3 --interval 0.1 --format prometheus)
  expect_success()
  set(counted 0)
  foreach(figure gpu decoder)
    foreach(device 0 1)
      string(REGEX MATCHALL "\ngpusampler_${figure}_utilization_ratio_count{cuda_device=\"${device}\",[^}]*} [0-9]+" totals "\n${out_text}")
      list(LENGTH totals reports)
      if(NOT reports EQUAL 3)
        fail("a ${figure} counter for device ${device} in each report")
      endif()
      set(sum 0)
      foreach(interval 0 1 2)
        list(GET field_${figure}_samples_${device} ${interval} samples)
        math(EXPR sum "${sum} + ${samples}")
        list(GET totals ${interval} total)
        string(REGEX REPLACE ".* " "" total "${total}")
        if(NOT total EQUAL sum)
          fail("interval ${interval}: gpusampler_${figure}_utilization_ratio_count of device ${device} is ${total}, the csv counts so far ${sum}")
        endif()
      endforeach()
      math(EXPR counted "${counted} + ${sum}")
    endforeach()
  endforeach()
  if(counted EQUAL 0)
    fail("the runs read samples")
  endif()

elseif(CASE STREQUAL "decoder_read_fails")
  # Device 1's decoder reads fail. The library has written its GPU samples
  # all the same: the GPU figure keeps them, the same as in a run where the
  # decoder answers (the stepped clock makes both runs read alike), and the
  # priming read still takes the whole history. Device 0 is not touched.
  set(RUN_ENV "GPUSAMPLER_SIM_STEP_US=166000")
  run_watch(--simulate --count 3 --interval 0.1 --format csv)
  expect_success()
  check_csv_rows(3 "0;1")
  foreach(name gpu_samples gpu_mean gpu_max)
    set(healthy_${name} "${field_${name}_1}")
  endforeach()
  # A row from its device on: two runs that read alike differ in their
  # times.
  function(row_from_device index out)
    list(GET out_lines ${index} row)
    string(REGEX MATCH "^[^,]*,[^,]*,[^,]*,(.*)$" row "${row}")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endfunction()
  set(healthy_rows_0 "")
  foreach(index 1 3 5)
    row_from_device(${index} row)
    list(APPEND healthy_rows_0 "${row}")
  endforeach()
  list(APPEND RUN_ENV "GPUSAMPLER_SIM_DECODER_READ_FAILS=1")
  run_watch(--simulate --count 3 --interval 0.1 --format csv)
  expect_success()
  check_csv_rows(3 "0;1")
  if(NOT status_1 STREQUAL ";Failure;Failure;Failure" OR NOT field_decoder_status_1 STREQUAL "Failure;Failure;Failure"
     OR NOT field_gpu_status_1 STREQUAL "Success;Success;Success" OR NOT field_memory_status_1 STREQUAL "Success;Success;Success")
    fail("device 1: only its decoder fails")
  endif()
  foreach(name gpu_samples gpu_mean gpu_max)
    if(NOT field_${name}_1 STREQUAL healthy_${name})
      fail("device 1's ${name}: '${field_${name}_1}', with a working decoder '${healthy_${name}}'")
    endif()
  endforeach()
  string(REPLACE ";" "+" samples "${field_gpu_samples_1}")
  math(EXPR samples "${samples}")
  if(samples EQUAL 0)
    fail("device 1 had GPU samples to keep")
  endif()
  foreach(index 1 3 5)
    row_from_device(${index} row)
    list(FIND healthy_rows_0 "${row}" found)
    if(found EQUAL -1)
      fail("device 0 as in the healthy run")
    endif()
  endforeach()
  set(line "Failed to get decoding utilization with NVML for device with CUDA num: 1")
  expect_count(err 2 "the library's line once, then its count")
  list(GET err_lines 0 first)
  if(NOT first STREQUAL line)
    fail("the library's line")
  endif()

elseif(CASE STREQUAL "status_names_first_failure")
  # `status` is the first failure of gpu, decoder and memory, in that
  # order; the table names each failure with its figures in the same order.
  # Device 2 fails in two ways within one interval: MetricNotSupported at
  # the first read, then its decoder read. The tool reads once a second and
  # at the interval's end: two reads in 2 s, unless the first comes a whole
  # second late.
  set(expected_csv
    "MetricNotSupported,MetricNotSupported,,,,MetricNotSupported,,,,Failure,"
    "Failure,${fake_figures},Failure,,,,NvmlDeviceNotFound,"
    "MetricNotSupported,MetricNotSupported,,,,Failure,,,,${fake_memory}")
  set(expected_table
    "MetricNotSupported \\(gpu, decoder\\), Failure \\(memory\\)"
    "Failure \\(decoder\\), NvmlDeviceNotFound \\(memory\\)"
    "MetricNotSupported \\(gpu\\), Failure \\(decoder\\)")
  run_fake(mixed_failures --devices 0,1,2 --count 1 --interval 2 --format csv)
  expect_success()
  check_csv_rows(1 "0;1;2")
  foreach(device 0 1 2)
    math(EXPR index "${device} + 1")
    list(GET expected_csv ${device} expected)
    expect_csv_figures(${index} "${expected}" "device ${device}")
  endforeach()
  run_fake(mixed_failures --devices 0,1,2 --count 1 --interval 2)
  expect_success()
  foreach(device 0 1 2)
    math(EXPR index "${device} + 1")
    list(GET expected_table ${device} expected)
    expect_line(${index} "^${table_time} +${device} .*  ${expected}$" "device ${device}'s status")
  endforeach()

elseif(CASE STREQUAL "library_line_comes_back")
  # A line that stops coming has its repeats counted at the end of the
  # interval without it, and is shown again when it comes back. Each
  # read but the third (the second interval's) writes it.
  run_fake(line_comes_back --devices 0 --count 4 --interval 0.1 --format csv)
  expect_success()
  set(line "Failed to get decoding utilization with NVML for device with CUDA num: 0")
  set(repeats "gpusampler-watch: device 0: \"${line}\" repeated 1 more time")
  if(NOT err_text STREQUAL "${line}\n${repeats}\n${line}\n${repeats}")
    fail("the line, its repeat, the line again, its repeat")
  endif()

elseif(CASE STREQUAL "short_delay_keeps_rhythm")
  # The first interval's last read (it reads once a second) ends 300 ms
  # late, well under half the 2 s interval: that row covers the delay, and
  # the next intervals keep to the rhythm of the first, each starting a
  # whole number of intervals after it. A row's start is its time less its
  # seconds, both taken as the interval ends: a late wake-up on a busy
  # machine moves the row, not the start it gives.
  run_fake(third_read_late --devices 0 --count 4 --interval 2 --format csv)
  expect_success()
  check_csv_rows(4 "0")
  list(GET field_seconds_0 0 delayed)
  if(delayed LESS 2.25)
    fail("the first interval lasts the delay longer: ${delayed} s")
  endif()
  set(starts "")
  foreach(row 0 1 2 3)
    list(GET times ${row} time)
    list(GET field_seconds_0 ${row} seconds)
    csv_milliseconds("${time}" end)
    string(REPLACE "." "" seconds "${seconds}")
    math(EXPR start "${end} - ${seconds}")
    list(APPEND starts ${start})
  endforeach()
  list(GET starts 0 first)
  foreach(row 1 2 3)
    list(GET starts ${row} start)
    math(EXPR expected "${row} * 2000")
    math(EXPR off "${start} - ${first} - ${expected}")
    # On the rhythm, or 300 ms and more later had the delay shifted it
    # (wall-clock milliseconds against the tool's steady clock: some slack).
    if(off LESS -150 OR off GREATER 150)
      fail("interval ${row} started ${off} ms off ${expected} ms after the first: ${starts}")
    endif()
  endforeach()

elseif(CASE STREQUAL "interrupt")
  # Ctrl-C between intervals ends the run cleanly: exit 0, whole rows. Sent
  # once two intervals are written, however slowly a busy machine starts
  # the tool; with SIGINT's default action, which a shell's background job
  # would otherwise have ignored.
  set(csv "${WORK_DIR}/interrupt.csv")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  file(TOUCH "${csv}")
  set(RUN_WRAPPER sh -c "env --default-signal=INT \"$@\" >'${csv}' &
    pid=$!
    until [ \"$(wc -l <'${csv}')\" -ge 5 ] || ! kill -0 $pid 2>/dev/null
    do sleep 0.02
    done
    kill -INT $pid
    wait $pid" sh)
  run_watch(--simulate --interval 0.2 --format csv)
  expect_success()
  file(READ "${csv}" out_text)
  string(REGEX REPLACE "\n$" "" out "${out_text}")
  string(REPLACE "\n" ";" out_lines "${out}")
  list(LENGTH out_lines lines)
  if(lines LESS 5)
    fail("rows before the interrupt")
  endif()
  if(NOT out_text MATCHES "^${csv_header}\n")
    fail("csv header")
  endif()
  math(EXPR rows "${lines} - 1")
  math(EXPR odd "${rows} % 2")
  if(odd)
    fail("an interval was cut short")
  endif()

elseif(CASE STREQUAL "run_watch_script")
  # The README's ./run-watch.sh, piped into each format's reader: the build
  # it runs first leaves standard output to the report.
  if(NOT PYTHON OR NOT PROMTOOL)
    message("SKIPPED: python3 and promtool are needed (apt-get install python3 prometheus)")
    return()
  endif()
  get_filename_component(here "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
  foreach(format csv jsonl table prometheus)
    # An exposition is one interval's.
    set(count 2)
    set(reader ${PYTHON} ${here}/read_report.py ${format} ${count} 2)
    if(format STREQUAL "prometheus")
      set(count 1)
      set(reader ${PROMTOOL} check metrics)
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env GPUSAMPLER_BUILD_DIR=${BUILD_DIR}
        ${RUN_WATCH} --simulate --count ${count} --interval 0.1 --format ${format}
      COMMAND ${reader}
      RESULTS_VARIABLE results OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    set(rc "${results}")
    set(out_text "${out}")
    set(err_text "${err}")
    if(NOT results STREQUAL "0;0")
      fail("./run-watch.sh --format ${format} piped into its reader")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
