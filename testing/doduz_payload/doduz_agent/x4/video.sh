#!/bin/sh
# Recording control through the camera tool: video.sh start|stop|status|...
D=$(dirname "$0")
export LD_LIBRARY_PATH="$D${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec "$D/camreel" "$@"
