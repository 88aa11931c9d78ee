# The program's manifest, version information and icon, linked into elvoconnect.exe.
set(ver "${ELVO_VERSION}")
if(ver MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)-([0-9][0-9])([0-9][0-9])")
  # Each part of a Windows file version is 16 bits: the time goes in as hours and minutes.
  math(EXPR hm "${CMAKE_MATCH_4} * 100 + ${CMAKE_MATCH_5}")
  set(ELVO_RC_VERSION "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${hm}")
  set(ELVO_RC_VERSION_TEXT "${ver}")
else()
  set(ELVO_RC_VERSION "0,0,0,0")
  set(ELVO_RC_VERSION_TEXT "dev")
endif()
set(ELVO_RC_DIR ${CMAKE_SOURCE_DIR}/resources/windows)
configure_file(${ELVO_RC_DIR}/elvoconnect.rc.in ${CMAKE_BINARY_DIR}/generated/elvoconnect.rc @ONLY)
target_sources(elvoconnect PRIVATE ${CMAKE_BINARY_DIR}/generated/elvoconnect.rc)
set_property(SOURCE ${CMAKE_BINARY_DIR}/generated/elvoconnect.rc APPEND PROPERTY OBJECT_DEPENDS
             ${ELVO_RC_DIR}/elvoconnect.manifest ${ELVO_RC_DIR}/elvoconnect.ico)
# The Event Log's message table (events.mc), compiled by mingw-w64's message compiler into a
# resource of its own; the linker merges it with the one above.
find_program(ELVO_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
set(events_dir ${CMAKE_BINARY_DIR}/generated/events)
add_custom_command(OUTPUT ${events_dir}/events.rc ${events_dir}/MSG00409.bin
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${events_dir}
                   COMMAND ${ELVO_WINDMC} -r ${events_dir} -h ${events_dir} ${ELVO_RC_DIR}/events.mc
                   DEPENDS ${ELVO_RC_DIR}/events.mc VERBATIM)
target_sources(elvoconnect PRIVATE ${events_dir}/events.rc)
set_property(SOURCE ${events_dir}/events.rc APPEND PROPERTY OBJECT_DEPENDS ${events_dir}/MSG00409.bin)
# wmain receives the command line as UTF-16, so a non-ASCII install root survives. A window
# program (-mwindows): a double-click on the wizard opens no console window; the daemon finds
# the console it was started from itself.
target_link_options(elvoconnect PRIVATE -municode -mwindows)
include(${CMAKE_SOURCE_DIR}/cmake/windows_delayload.cmake)
elvo_delay_load_imports(elvoconnect)
