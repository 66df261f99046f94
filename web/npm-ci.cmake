# Runs npm ci in WEB unless its packages were installed from the current lock file already (npm
# writes node_modules/.package-lock.json), then touches STAMP. Every build tree shares WEB's
# packages: a second tree finds them current and leaves them alone, so a test still running from
# them is not pulled out from under.
if(NOT EXISTS "${WEB}/node_modules/.package-lock.json"
   OR "${WEB}/package-lock.json" IS_NEWER_THAN "${WEB}/node_modules/.package-lock.json")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB}")
  endif()
endif()
file(TOUCH "${STAMP}")
