# The Windows build's libraries: built from Debian's source packages by scripts/windows-deps.sh
# into a cache outside the tree, whose merged prefix it prints. The targets carry the same names
# as the host's find_package results, so the rest of the build does not tell the two apart.
set(ELVO_WINDEPS_PREFIX "" CACHE PATH "Prefix printed by scripts/windows-deps.sh (run when empty)")
if(NOT ELVO_WINDEPS_PREFIX)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps.sh
                  OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT IS_DIRECTORY "${prefix}")
    message(FATAL_ERROR "scripts/windows-deps.sh failed (${rc})")
  endif()
  set(ELVO_WINDEPS_PREFIX "${prefix}" CACHE PATH "" FORCE)
endif()
set(inc ${ELVO_WINDEPS_PREFIX}/include)
set(lib ${ELVO_WINDEPS_PREFIX}/lib)

function(elvo_imported name)
  cmake_parse_arguments(A "" "LIB" "DEFS;LINK" ${ARGN})
  if(A_LIB)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${A_LIB})
  else()
    add_library(${name} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${inc}
                        INTERFACE_COMPILE_DEFINITIONS "${A_DEFS}" INTERFACE_LINK_LIBRARIES "${A_LINK}")
endfunction()

elvo_imported(fmt::fmt DEFS FMT_HEADER_ONLY)
elvo_imported(nlohmann_json::nlohmann_json)
elvo_imported(Boost::headers)  # Asio and Beast, header-only
elvo_imported(elvo::httplib LINK "ws2_32;crypt32")
elvo_imported(pugixml::pugixml LIB ${lib}/libpugixml.a)
elvo_imported(CURL::libcurl LIB ${lib}/libcurl.a DEFS CURL_STATICLIB
              LINK "ws2_32;wldap32;crypt32;secur32;bcrypt;advapi32;iphlpapi")
elvo_imported(elvo::mariadb LIB ${lib}/mariadb/libmariadbclient.a
              LINK "ws2_32;secur32;crypt32;shlwapi;bcrypt;advapi32;ncrypt")
set_property(TARGET elvo::mariadb APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${inc}/mariadb)
elvo_imported(GTest::gtest LIB ${lib}/libgtest.a)
elvo_imported(GTest::gmock LIB ${lib}/libgmock.a LINK GTest::gtest)
elvo_imported(GTest::gtest_main LIB ${lib}/libgtest_main.a LINK GTest::gtest)

# One executable that needs nothing beside it on a clean Windows: the C and C++ runtimes and
# winpthread are linked in.
add_link_options(-static -static-libgcc -static-libstdc++)
# The program speaks Unicode to the API (wide calls, wmain).
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00
  _POSIX_THREAD_SAFE_FUNCTIONS)  # gmtime_r and localtime_r from the mingw runtime
