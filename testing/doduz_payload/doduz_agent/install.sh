#!/bin/bash
# Installs the control agent from the staging folder given as the one
# argument. Additive: the scanner maker's software is left as it is.
set -u
SRC=${1:?staging folder}
DEST=/opt/doduz-control-agent
UNIT=doduz-control-agent.service
fail() { echo "install: $*" >&2; exit 1; }

[ -f "$SRC/doduz_control_agent.py" ] || fail "doduz_control_agent.py absent de $SRC"
mkdir -p "$DEST/lib" "$DEST/x4" || fail "création de $DEST impossible"
for f in doduz_control_agent.py doduz_live_bridge.py x4_live.py doduz_thumbnail.py doduz_ip_button.py \
         doduz_pair_dialog.py station_button.py point_photo.py stop_zone.txt VERSION uninstall.sh; do
  [ -f "$SRC/$f" ] || fail "$f absent"
  cp -f "$SRC/$f" "$DEST/$f" || fail "copie de $f impossible"
done
install -m 0755 "$SRC/x11vnc" "$DEST/x11vnc" || fail "copie de x11vnc impossible"
for f in libvncserver.so.1 libvncclient.so.1; do
  install -m 0644 "$SRC/$f" "$DEST/lib/$f" || fail "copie de $f impossible"
done
for f in camsnap camreel camcast shoot.sh video.sh; do
  install -m 0755 "$SRC/x4/$f" "$DEST/x4/$f" || fail "copie de x4/$f impossible"
done
install -m 0644 "$SRC/x4/libCameraSDK.so" "$DEST/x4/libCameraSDK.so" || fail "copie de libCameraSDK.so impossible"
chmod 0755 "$DEST"/*.py "$DEST/uninstall.sh"

# The access token of the agent's HTTP interface: made once, kept across
# reinstalls, readable by root only.
if [ ! -s "$DEST/token" ]; then
  ( umask 077; head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$DEST/token" ) || fail "jeton impossible"
fi
chmod 0600 "$DEST/token"

install -m 0644 "$SRC/$UNIT" "/etc/systemd/system/$UNIT" || fail "copie de l'unité impossible"
systemctl daemon-reload
systemctl enable --now "$UNIT" || fail "démarrage de l'agent impossible"
echo "Agent $(cat "$DEST/VERSION") installé dans $DEST"
echo INSTALL_OK
echo "TOKEN:$(cat "$DEST/token")"
