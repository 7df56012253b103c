#!/bin/sh
# Runs a program with a local network of its own, in the network namespace it
# was started in (unshare -n): loopback, and 192.168.77.1/24 on a veth whose
# peer answers nothing (hosts that are not there time out, as on a real
# network), with the addresses given before "--" beside it for the fake
# scanners and listeners.
#   unshare -n -- sh with_lan.sh 192.168.77.37 ... -- program args
set -e
ip link set lo up
ip link add lan0 type veth peer name lan1
ip link set lan1 up
ip addr add 192.168.77.1/24 dev lan0
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  ip addr add "$1/32" dev lan0
  shift
done
shift
ip link set lan0 up
status=0
"$@" || status=$?
# A run that crashed leaves no adb server behind in this namespace.
ANDROID_ADB_SERVER_PORT=15037 adb kill-server >/dev/null 2>&1 || true
exit $status
