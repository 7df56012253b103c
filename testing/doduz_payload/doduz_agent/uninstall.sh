#!/bin/bash
# Removes what install.sh added; the scanner maker's software was never touched.
set -u
DEST=/opt/doduz-control-agent
UNIT=doduz-control-agent.service
systemctl disable --now "$UNIT" 2>/dev/null
rm -f "/etc/systemd/system/$UNIT"
systemctl daemon-reload
rm -rf "$DEST"
if [ -e "$DEST" ] || [ -e "/etc/systemd/system/$UNIT" ]; then
  echo "uninstall: des fichiers restent" >&2
  exit 1
fi
echo "Agent désinstallé"
echo UNINSTALL_OK
