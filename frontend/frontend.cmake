# Builds the setup wizard's page (frontend/dist) with npm whenever its sources change, so the shell
# embeds the current page. npm ci runs when node_modules is missing or the lock file changed.
# Without npm the shell embeds whatever frontend/dist holds, or its placeholder page.

set(ELVO_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
find_program(NPM_PROGRAM npm)
option(ELVO_BUILD_FRONTEND "Build the wizard page with npm" ON)

if(ELVO_BUILD_FRONTEND AND NOT NPM_PROGRAM)
  message(WARNING "npm not found: the wizard page is not rebuilt (scripts/install-deps.sh installs it)")
endif()

if(ELVO_BUILD_FRONTEND AND NPM_PROGRAM)
  set(fe ${ELVO_FRONTEND_DIR})
  file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS ${fe}/src/*)
  set(frontend_config
      ${fe}/index.html ${fe}/package.json ${fe}/vite.config.ts ${fe}/tsconfig.json
      ${fe}/tailwind.config.js ${fe}/postcss.config.js)
  # npm ci rewrites node_modules/.package-lock.json, which therefore stands for "installed from
  # this lock file".
  set(frontend_installed ${fe}/node_modules/.package-lock.json)
  add_custom_command(
    OUTPUT ${frontend_installed}
    COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
    DEPENDS ${fe}/package.json ${fe}/package-lock.json
    WORKING_DIRECTORY ${fe}
    COMMENT "Installing the wizard page's npm packages"
    VERBATIM)

  # The page shows the support mailbox, so a change of that setting rebuilds it; file(CONFIGURE)
  # rewrites the stamp only when its text changes.
  set(frontend_settings ${CMAKE_BINARY_DIR}/frontend_settings.txt)
  file(CONFIGURE OUTPUT ${frontend_settings} CONTENT "support=${ELVO_SUPPORT_EMAIL}\n")

  # The file names are fixed by vite.config.ts, so the shell can depend on them one by one.
  set(ELVO_FRONTEND_OUTPUTS
      ${fe}/dist/index.html ${fe}/dist/assets/index.js ${fe}/dist/assets/index.css ${fe}/dist/assets/logo.png)
  add_custom_command(
    OUTPUT ${ELVO_FRONTEND_OUTPUTS}
    COMMAND ${CMAKE_COMMAND} -E env ELVO_SUPPORT_EMAIL=${ELVO_SUPPORT_EMAIL} ${NPM_PROGRAM} run build --silent
    DEPENDS ${frontend_sources} ${frontend_config} ${frontend_installed} ${frontend_settings}
    WORKING_DIRECTORY ${fe}
    COMMENT "Building the wizard page"
    VERBATIM)
  add_custom_target(frontend ALL DEPENDS ${ELVO_FRONTEND_OUTPUTS})
endif()
