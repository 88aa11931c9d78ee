# The Windows program runs elevated (the setup window) from wherever it was downloaded, usually the
# user's Downloads folder. Windows looks for a DLL that is not one of its Known DLLs in the
# program's own folder first, before static imports are resolved, so any such DLL in the normal
# import table could be planted there and would run with administrator rights. The DLLs below are
# therefore delay-loaded: they are loaded when first called, after wmain has limited the search
# to System32 (SetDefaultDllDirectories). Every other import is a Known DLL.
#
# This is the one list of them. A library that brings in a new system DLL fails the import check
# of scripts/check-windows-exe.py until its DLL is named here.
set(ELVO_DELAY_LOADED_DLLS
  bcrypt
  crypt32
  iphlpapi
  mpr
  mswsock
  ncrypt
  secur32
  userenv
  winhttp
  wintrust
)

# Builds a delay-load import library for each DLL above (from the toolchain's normal import
# library, with dlltool) into one folder, once, and puts that folder first on `target`'s library
# search path, so that the target's -l<dll> finds the delay-load library instead of the normal one.
function(elvo_delay_load_imports target)
  set(dir ${CMAKE_BINARY_DIR}/delayload)
  if(NOT TARGET elvo_delayload_libs)
    find_program(ELVO_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool REQUIRED)
    find_program(ELVO_NM NAMES ${CMAKE_NM} x86_64-w64-mingw32-nm REQUIRED)
    set(outputs)
    foreach(dll ${ELVO_DELAY_LOADED_DLLS})
      find_library(ELVO_IMPLIB_${dll} NAMES lib${dll}.a REQUIRED NO_CACHE)
      set(out ${dir}/lib${dll}.a)
      add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DNM=${ELVO_NM} -DDLLTOOL=${ELVO_DLLTOOL} -DIMPLIB=${ELVO_IMPLIB_${dll}}
                -DDLL=${dll}.dll -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/make_delay_lib.cmake
        DEPENDS ${ELVO_IMPLIB_${dll}} ${CMAKE_SOURCE_DIR}/cmake/make_delay_lib.cmake
        COMMENT "Delay-load import library for ${dll}.dll"
        VERBATIM)
      list(APPEND outputs ${out})
    endforeach()
    add_custom_target(elvo_delayload_libs DEPENDS ${outputs})
  endif()
  add_dependencies(${target} elvo_delayload_libs)
  target_link_directories(${target} BEFORE PRIVATE ${dir})
  # Every delay-load library, whether or not anything pulls it in by name yet.
  target_link_libraries(${target} PRIVATE ${ELVO_DELAY_LOADED_DLLS})
endfunction()
