#!/bin/bash
# The scanning program's diagnostic: what it needs of the scanner.
echo "### quarlis-doduz diag (installé)"
echo "version: $(cat /opt/quarlis-doduz/VERSION 2>/dev/null || echo absent)"
echo "drop-in: $(test -f /etc/systemd/system/start_win.service.d/quarlis.conf && echo oui || echo non)"
echo "python3: $(python3 --version 2>&1)"
python3 -c "import PyQt5.QtWidgets" 2>/dev/null && echo "pyqt5: oui" || echo "pyqt5: non"
echo "scans: $(ls -1d /home/sdcard/data/*/ 2>/dev/null | wc -l)"
echo "disque: $(df -h /home/sdcard 2>/dev/null | tail -1)"
