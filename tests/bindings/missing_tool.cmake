# Stands in for a host test whose runtime is missing: skipped, or failed
# when CI=true was set at configure time (CI never skips).
#   -DWHAT=<the test> -DPACKAGES=<Debian packages> -DCI=ON|OFF
if(CI)
  message(FATAL_ERROR "${WHAT} cannot run: install ${PACKAGES} (CI runs every test)")
endif()
message("SKIPPED: ${WHAT} needs ${PACKAGES} (apt-get install ${PACKAGES})")
