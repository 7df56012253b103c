#!/bin/bash
# Installs the scanning program under /opt/quarlis-doduz and the drop-in
# that offers it beside the maker's software at start-up.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
DEST=/opt/quarlis-doduz
DROPIN=/etc/systemd/system/start_win.service.d
mkdir -p "$DEST" "$DROPIN" || exit 1
for f in VERSION diag.sh desinstaller.sh; do
  install -m 0755 "$HERE/$f" "$DEST/$f" || exit 1
done
cat > "$DROPIN/quarlis.conf" <<'CONF' || exit 1
[Service]
ExecStartPre=-/opt/quarlis-doduz/choix.sh
CONF
systemctl daemon-reload
echo "Quarlis $(cat "$DEST/VERSION") installé"
