#!/bin/sh
# HDR photo through the camera tool: shoot.sh FOLDER NAME [BIAS] [TIME]
D=$(dirname "$0")
export LD_LIBRARY_PATH="$D${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec "$D/camsnap" "$@"
