#!/usr/bin/env bash
# WebKitWebDriver starts the program through this script, so a test can read the program's own
# exit status afterwards (the driver doesn't report it).
"$ORTAVINE_E2E_BINARY" "$@"
status=$?
echo "$status" > "$ORTAVINE_E2E_STATUS_FILE"
exit "$status"
