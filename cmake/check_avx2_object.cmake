# Fails when the AVX2 build of the lockstep drivers defines a function that
# other files define too (a weak symbol: an inline function or template of a
# header) and compiled it with VEX instructions. The linker keeps one copy of
# such a function for the whole program, maybe that one, and a processor
# without AVX would then fault in code far from any batch.
#
# Arguments: -DOBJECTS=<the library's objects, ;-separated> -DNM=... -DOBJDUMP=...

set(object "")
foreach(o ${OBJECTS})
  if(o MATCHES "lockstep_avx2")
    set(object ${o})
  endif()
endforeach()
if(object STREQUAL "")
  message(FATAL_ERROR "no object of lockstep_avx2 among ${OBJECTS}")
endif()

execute_process(COMMAND ${NM} --defined-only ${object} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${object}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ W [^\n]+" weak "${symbols}")
set(checked 0)
foreach(line ${weak})
  string(REGEX REPLACE "^[0-9a-f]+ W " "" name "${line}")
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn --disassemble=${name} ${object}
                  OUTPUT_VARIABLE code RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} failed on ${object}")
  endif()
  if(code MATCHES "\t(v[a-z0-9]+|[^\n]*[xy]mm)")
    message(FATAL_ERROR "${name}, shared with other files, has vector instructions in ${object}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
message(STATUS "${checked} shared functions of ${object}, none with vector instructions")
