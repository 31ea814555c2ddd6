#!/usr/bin/env bash
# Runs a test in a network namespace of its own, with nothing in it but loopback: the content
# server takes the port that test builds are made for, and any number of checkouts can test at the
# same time without meeting on it. Displays and drivers pick free ones on their own.
set -euo pipefail
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- bash -c 'ip link set lo up && exec "$@"' private-network "$@"
fi
# A machine that allows no user namespaces: the test runs, and its port is the machine's.
echo "private-network.sh: no network namespace to be had; the test shares the machine's ports" >&2
exec "$@"
