# elvoconnect.exe is signed with Authenticode as soon as it is linked, when the environment of the
# build names a certificate (ELVO_SIGN_PFX, see scripts/sign-windows.sh); otherwise the build says
# that the program is unsigned. An unsigned program is for development only: SmartScreen warns
# when it is started, endpoint security scores it harshly, and a daemon built with ELVO_PUBLISHER
# refuses it as an update.
add_custom_command(TARGET elvoconnect POST_BUILD
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/sign-windows.sh --if-configured $<TARGET_FILE:elvoconnect>
  VERBATIM)
