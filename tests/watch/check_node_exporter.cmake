# Feeds Prometheus's node_exporter as its users do: gpusampler-watch
# replaces a .prom file in a folder while node_exporter, with only its
# textfile collector, serves that folder on 127.0.0.1; scraped over HTTP.
#   -DWATCH=<program> -DNODE_EXPORTER=<program> -DWORK_DIR=<scratch folder>
#   [-DEMULATOR=<command that runs WATCH>, qemu for arm64]
cmake_minimum_required(VERSION 3.20)

if(NOT NODE_EXPORTER)
  message("SKIPPED: node_exporter not found (apt-get install prometheus-node-exporter)")
  return()
endif()

set(textfiles "${WORK_DIR}/textfiles")
set(prom "${textfiles}/gpusampler.prom")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${textfiles}")

set(exporter_pid "")
set(watch_pid "")
# Straight to 127.0.0.1, whatever proxy the machine names.
set(ENV{no_proxy} "127.0.0.1")
set(ENV{NO_PROXY} "127.0.0.1")
set(scrape "")

# Ends what this test started, by its process id.
function(stop_processes)
  foreach(pid ${exporter_pid} ${watch_pid})
    execute_process(COMMAND kill ${pid} ERROR_QUIET)
  endforeach()
endfunction()

function(fail what)
  stop_processes()
  file(READ "${WORK_DIR}/exporter.log" log LIMIT 4000)
  message(FATAL_ERROR "${what}\n-- last scrape:\n${scrape}\n-- node_exporter:\n${log}")
endfunction()

# Starts `ARGN` in the background, its output into `log`; sets `out` to its
# process id.
function(start out log)
  execute_process(
    COMMAND sh -c "\"$@\" >'${log}' 2>&1 </dev/null & echo $!" sh ${ARGN}
    OUTPUT_VARIABLE pid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} ${pid} PARENT_SCOPE)
endfunction()

function(running pid out)
  execute_process(COMMAND kill -0 ${pid} RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Sets `scrape` to what node_exporter serves, empty when it does not answer.
function(scrape_metrics)
  file(DOWNLOAD "http://127.0.0.1:${port}/metrics" "${WORK_DIR}/scrape.txt"
    STATUS status TIMEOUT 10 INACTIVITY_TIMEOUT 10)
  list(GET status 0 code)
  set(text "")
  if(code EQUAL 0)
    file(READ "${WORK_DIR}/scrape.txt" text)
  endif()
  set(scrape "${text}" PARENT_SCOPE)
endfunction()

# The tool writes a report every 50 ms, so that node_exporter reads the file
# while it is being replaced; it stops on SIGTERM and says how it ended.
# The shell in between keeps the tool's own process id for the signal.
start(shell_pid "${WORK_DIR}/watch.log" sh -c "\"$@\" &
  echo $! >'${WORK_DIR}/watch.pid'
  wait $!
  echo \"exit $?\"" sh
  ${EMULATOR} ${WATCH} --simulate --interval 0.05 --format prometheus --output "${prom}")
foreach(attempt RANGE 100)
  if(EXISTS "${prom}" AND EXISTS "${WORK_DIR}/watch.pid")
    break()
  endif()
  execute_process(COMMAND sleep 0.05)
endforeach()
file(STRINGS "${WORK_DIR}/watch.pid" watch_pid)
if(NOT EXISTS "${prom}")
  fail("gpusampler-watch wrote no ${prom}")
endif()

# A free port: node_exporter ends at once when its port is taken.
string(RANDOM LENGTH 4 ALPHABET 0123456789 seed)
set(port "")
foreach(attempt RANGE 9)
  math(EXPR candidate "20000 + (${seed} * 7 + ${attempt} * 997) % 30000")
  start(exporter_pid "${WORK_DIR}/exporter.log" ${NODE_EXPORTER}
    --collector.disable-defaults --collector.textfile
    "--collector.textfile.directory=${textfiles}"
    "--web.listen-address=127.0.0.1:${candidate}")
  set(port ${candidate})
  foreach(wait RANGE 100)
    scrape_metrics()
    running(${exporter_pid} alive)
    if(NOT scrape STREQUAL "" OR NOT alive)
      break()
    endif()
    execute_process(COMMAND sleep 0.1)
  endforeach()
  if(NOT scrape STREQUAL "")
    break()
  endif()
  execute_process(COMMAND kill ${exporter_pid} ERROR_QUIET)
  set(exporter_pid "")
endforeach()
if(scrape STREQUAL "")
  fail("node_exporter did not serve on 127.0.0.1")
endif()

# Scrapes while the file is replaced under node_exporter: each one whole,
# without a scrape error, with every family of the tool.
foreach(round RANGE 1 10)
  scrape_metrics()
  if(NOT scrape MATCHES "\nnode_textfile_scrape_error 0\n")
    fail("scrape ${round}: node_textfile_scrape_error is not 0")
  endif()
  if(NOT scrape MATCHES "\nnode_textfile_mtime_seconds{file=\"[^\"]*gpusampler.prom\"} ")
    fail("scrape ${round}: node_exporter did not read gpusampler.prom")
  endif()
  foreach(family gpusampler_gpu_utilization_ratio gpusampler_decoder_utilization_ratio
                 gpusampler_memory_used_ratio gpusampler_figure_result)
    if(NOT scrape MATCHES "\n# TYPE ${family} (summary|gauge)\n")
      fail("scrape ${round}: no ${family}")
    endif()
    foreach(bus 10 11)
      if(NOT scrape MATCHES "\n${family}(_count)?{[^}]*pci_bus_id=\"0000:${bus}:00.0\"[^}]*uuid=\"GPU-[0-9a-f-]+\"[^}]*} [0-9.e+-]+\n")
        fail("scrape ${round}: no ${family} of the device on bus ${bus} with its UUID")
      endif()
    endforeach()
  endforeach()
  execute_process(COMMAND sleep 0.1)
endforeach()

# Stopped as a service is stopped: exit 0, nothing printed, and no file
# left for node_exporter to serve as if the tool still ran.
execute_process(COMMAND kill -TERM ${watch_pid})
foreach(attempt RANGE 100)
  running(${shell_pid} alive)
  if(NOT alive)
    break()
  endif()
  execute_process(COMMAND sleep 0.05)
endforeach()
set(watch_pid "")
file(READ "${WORK_DIR}/watch.log" watch_log)
if(NOT watch_log STREQUAL "exit 0\n")
  fail("gpusampler-watch ended with: ${watch_log}")
endif()
file(GLOB left RELATIVE "${textfiles}" "${textfiles}/*" "${textfiles}/.*")
if(NOT left STREQUAL "")
  fail("files left in the folder: ${left}")
endif()
scrape_metrics()
if(NOT scrape MATCHES "\nnode_textfile_scrape_error 0\n" OR scrape MATCHES "\ngpusampler_")
  fail("node_exporter still serves the stopped tool's figures")
endif()
stop_processes()
