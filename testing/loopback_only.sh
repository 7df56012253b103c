#!/bin/sh
# Runs a program in the network namespace it was started in (unshare -n) with
# its loopback up and no other interface: what the program under test serves
# on every interface (the receiver's 0.0.0.0:8788) is reachable from this run
# only, never from the machine's network.
#   unshare -n -- sh loopback_only.sh program args
set -e
ip link set lo up
exec "$@"
