#!/bin/bash
# Removes the scanning program and its drop-in; the scans stay.
set -u
rm -f /etc/systemd/system/start_win.service.d/quarlis.conf
rmdir /etc/systemd/system/start_win.service.d 2>/dev/null
systemctl daemon-reload
rm -rf /opt/quarlis-doduz
[ -e /opt/quarlis-doduz ] && exit 1
echo "Quarlis désinstallé"
