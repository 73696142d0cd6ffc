# The README's host examples, as a user meets them.
#   -DMODE=match -DREADME=<README.md> -DSOURCE_DIR=<repo>
#     every c, csharp and python block in the README is preceded by
#     `<!-- example: PATH -->` and equals the file PATH, and every file in
#     bindings/examples/ is shown.
#   -DMODE=run -DLANGUAGE=c|c-windows|csharp|python -DREADME -DSOURCE_DIR
#   -DBUILD_DIR -DWORK_DIR [-DBUILD_NAME=build-win -DDEFAULT_WINEPREFIX=dir]
#     runs the sh block after `<!-- run: LANGUAGE -->` verbatim, in a folder
#     where include/, bindings/ and build/ (or BUILD_NAME) are those of this
#     tree, and checks the example's three lines.
cmake_minimum_required(VERSION 3.20)

file(READ ${README} readme)
set(fence "```")

# The text of the fenced block that starts at or after `offset`; sets
# block_language and block_text.
function(read_block offset)
  string(SUBSTRING "${readme}" ${offset} -1 rest)
  string(FIND "${rest}" "${fence}" start)
  if(start LESS 0)
    message(FATAL_ERROR "no fenced block after offset ${offset}")
  endif()
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n" line_end)
  math(EXPR language_length "${line_end} - 3")
  string(SUBSTRING "${rest}" 3 ${language_length} language)
  math(EXPR body_start "${line_end} + 1")
  string(SUBSTRING "${rest}" ${body_start} -1 rest)
  string(FIND "${rest}" "\n${fence}\n" body_end)
  if(body_end LESS 0)
    message(FATAL_ERROR "a ${language} block without its closing fence")
  endif()
  math(EXPR body_end "${body_end} + 1")
  string(SUBSTRING "${rest}" 0 ${body_end} body)
  set(block_language "${language}" PARENT_SCOPE)
  set(block_text "${body}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "match")
  set(shown "")
  set(offset 0)
  set(failures "")
  while(TRUE)
    string(SUBSTRING "${readme}" ${offset} -1 rest)
    string(REGEX MATCH "\n${fence}(c|csharp|python)\n" found "${rest}")
    if(found STREQUAL "")
      break()
    endif()
    string(FIND "${rest}" "${found}" at)
    math(EXPR block_at "${offset} + ${at} + 1")
    # The line above the block names its file.
    string(SUBSTRING "${readme}" 0 ${block_at} before)
    string(REGEX MATCH "<!-- example: ([^ ]+) -->\n$" marker "${before}")
    set(path "${CMAKE_MATCH_1}")
    read_block(${block_at})
    if(marker STREQUAL "")
      list(APPEND failures "a ${block_language} block without an example marker above it")
    elseif(NOT EXISTS ${SOURCE_DIR}/${path})
      list(APPEND failures "${path} is named in the README but does not exist")
    else()
      file(READ ${SOURCE_DIR}/${path} expected)
      if(NOT block_text STREQUAL expected)
        list(APPEND failures "the README's copy of ${path} differs from the file")
      endif()
      list(APPEND shown ${path})
    endif()
    string(LENGTH "${block_text}" length)
    math(EXPR offset "${block_at} + ${length}")
  endwhile()
  file(GLOB examples RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/bindings/examples/*)
  foreach(example ${examples})
    if(NOT example IN_LIST shown)
      list(APPEND failures "${example} is not shown in the README")
    endif()
  endforeach()
  if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "README and bindings/examples/ disagree:\n  ${text}")
  endif()
  list(LENGTH shown count)
  message(STATUS "${count} examples match: ${shown}")

elseif(MODE STREQUAL "run")
  string(FIND "${readme}" "<!-- run: ${LANGUAGE} -->\n" marker)
  if(marker LESS 0)
    message(FATAL_ERROR "the README has no run line for ${LANGUAGE}")
  endif()
  read_block(${marker})
  if(NOT block_language STREQUAL "sh")
    message(FATAL_ERROR "the run line for ${LANGUAGE} is not an sh block")
  endif()
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  if(NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
    # A data folder of the run's own (dotnet run keeps its builds there).
    file(MAKE_DIRECTORY $ENV{XDG_DATA_HOME})
  endif()
  file(CREATE_LINK ${SOURCE_DIR}/include ${WORK_DIR}/include SYMBOLIC)
  file(CREATE_LINK ${SOURCE_DIR}/bindings ${WORK_DIR}/bindings SYMBOLIC)
  if(NOT BUILD_NAME)
    set(BUILD_NAME build)
  endif()
  file(CREATE_LINK ${BUILD_DIR} ${WORK_DIR}/${BUILD_NAME} SYMBOLIC)
  # The block as written, with the time its last line (the program) takes:
  # three polls a second apart take seconds, not a moment.
  string(REGEX MATCH "[^\n]+\n$" program "${block_text}")
  string(LENGTH "${block_text}" block_length)
  string(LENGTH "${program}" program_length)
  math(EXPR build_length "${block_length} - ${program_length}")
  string(SUBSTRING "${block_text}" 0 ${build_length} build_lines)
  file(WRITE ${WORK_DIR}/run.sh "set -e\n${build_lines}"
    "started=$(date +%s%N)\n${program}"
    "echo $(( ($(date +%s%N) - started) / 1000000 )) >elapsed-ms\n")
  if(DEFAULT_WINEPREFIX)
    # As the Windows leg's launchers do: its own prefix unless one is set.
    if("$ENV{WINEPREFIX}" STREQUAL "")
      set(ENV{WINEPREFIX} ${DEFAULT_WINEPREFIX})
    endif()
    if("$ENV{WINEDEBUG}" STREQUAL "")
      set(ENV{WINEDEBUG} -all)
    endif()
  endif()
  execute_process(COMMAND sh ${WORK_DIR}/run.sh WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  string(REPLACE "\r" "" out "${out}")
  set(line "[0-9]+ GPU samples, [0-9]+ decoder samples, memory [0-9]+\\.[0-9]%")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^[1-9][0-9]* GPU samples[^\n]*\n${line}\n${line}\n$")
    message(FATAL_ERROR "the ${LANGUAGE} example, run as the README says:\n${block_text}"
      "-- exit: ${rc}\n-- stdout:\n${out}\n-- stderr:\n${err}")
  endif()
  # Three sleeps of a second; Windows may wake a timer tick early.
  file(STRINGS ${WORK_DIR}/elapsed-ms elapsed)
  if(elapsed LESS 2900)
    message(FATAL_ERROR "the ${LANGUAGE} example took ${elapsed} ms: it does not sleep"
      " a second between polls")
  endif()
  message(STATUS "${out}")

else()
  message(FATAL_ERROR "unknown mode ${MODE}")
endif()
