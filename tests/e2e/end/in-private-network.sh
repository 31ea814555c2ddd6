#!/usr/bin/env bash
# Runs a command in a network namespace of its own, where loopback is the only network and the name
# server is 127.0.0.1 (the test's own, which never answers). Ends with 77 (skipped) where no such
# namespace can be made.
set -euo pipefail
if [ "${ORTAVINE_IN_PRIVATE_NETWORK:-}" != 1 ]; then
  flags=(--net --mount)
  [ "$(id -u)" -eq 0 ] || flags=(--user --map-root-user --net --mount)
  if ! unshare "${flags[@]}" true 2>/dev/null; then
    echo "skipped: this machine makes no private network namespace (unshare ${flags[*]} failed)"
    exit 77
  fi
  exec unshare "${flags[@]}" env ORTAVINE_IN_PRIVATE_NETWORK=1 "$0" "$@"
fi
ip link set lo up
conf="$(mktemp)"
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' > "$conf"
mount --bind "$conf" /etc/resolv.conf
exec "$@"
