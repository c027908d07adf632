#!/bin/sh
# Runs a command, with everything it starts, in a network namespace of its own whose
# only device is loopback, brought up (a new namespace has it down). The kernel keeps
# socket tables and loopback per namespace, so a test that reads every socket of the
# machine sees its own sockets and nothing of whatever else the host is busy with.
#
#   tests/tools/private_network.sh COMMAND [ARGUMENT...]
#
# Making the namespace needs root. Where it cannot be had, this says why and ends with
# status 77, which the test's SKIP_RETURN_CODE makes a skip.
set -eu
skip() {
  echo "skipped: $1; this test reads every socket of the machine and runs only in a private network namespace (unshare --net, as root)"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "not running as root"
command -v unshare >/dev/null 2>&1 || skip "unshare (util-linux) is not installed"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"
unshare --net true 2>/dev/null || skip "unshare --net is refused here"
exec unshare --net sh -c 'ip link set lo up && exec "$@"' private-network "$@"
