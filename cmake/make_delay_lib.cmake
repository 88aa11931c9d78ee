# cmake -DNM=... -DDLLTOOL=... -DIMPLIB=lib<x>.a -DDLL=<x>.dll -DOUT=lib<x>.a -P make_delay_lib.cmake
# Writes a module definition with every function the toolchain's import library `IMPLIB` takes
# from `DLL`, and turns it into the delay-load import library `OUT`.
execute_process(COMMAND ${NM} -g ${IMPLIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${IMPLIB} failed (${rc})")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(names)
foreach(line ${lines})
  # "0000000000000000 I __imp_CertOpenStore": one imported function.
  if(line MATCHES " I __imp_([A-Za-z0-9_@?$]+)$")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "${IMPLIB} names no functions of ${DLL}")
endif()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
string(REPLACE ";" "\n" body "${names}")
file(WRITE ${OUT}.def "LIBRARY ${DLL}\nEXPORTS\n${body}\n")
execute_process(COMMAND ${DLLTOOL} --input-def ${OUT}.def --output-delaylib ${OUT} --dllname ${DLL}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} failed for ${DLL} (${rc})")
endif()
