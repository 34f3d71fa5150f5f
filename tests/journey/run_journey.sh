#!/usr/bin/env bash
# Runs one journey in its own mount, network and process namespaces: a private /tmp (the
# single-instance mark, the X socket, the data folders) and a private loopback (the beacon port),
# so journeys run beside each other and beside anything else on this machine.
# Usage: run_journey.sh BUILD_DIR NAME [SCALE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${J_ISOLATED:-}" ]; then
    if ! unshare -mnp --fork --kill-child true 2> /dev/null; then
        echo "journey $2: needs unshare (root) for a private /tmp and network" >&2
        exit 77
    fi
    exec env J_ISOLATED=1 unshare -mnp --fork --kill-child bash "$0" "$@"
fi
mount -t tmpfs tmpfs /tmp
ip link set lo up
export J_BUILD=$1 J_NAME=$2 J_SCALE=${3:-1}
[ "$J_SCALE" = 1 ] || export J_ART=$J_BUILD/journey/${J_NAME}@$J_SCALE
source "$here/lib.sh"
source "$here/journeys.sh"
"journey_$J_NAME"
j_log "passed"
