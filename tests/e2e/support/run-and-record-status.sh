#!/usr/bin/env bash
# WebKitWebDriver starts the program through this script, so a test can read the program's own
# exit status afterwards (the driver doesn't report it).
# A test that reads the program's own error lines names a file for them.
if [ -n "${ORTAVINE_E2E_STDERR_FILE:-}" ]; then exec 2>>"$ORTAVINE_E2E_STDERR_FILE"; fi
"$ORTAVINE_E2E_BINARY" "$@"
status=$?
echo "$status" > "$ORTAVINE_E2E_STATUS_FILE"
exit "$status"
