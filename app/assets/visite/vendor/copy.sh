#!/bin/sh
# Refreshes the vendored panorama viewer from the locked npm package:
#   cd app/assets/visite/vendor && npm ci && ./copy.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="$here/node_modules/pannellum"
dst="$here/.."
cp "$src/build/pannellum.js" "$dst/pannellum.js"
cp "$src/build/pannellum.css" "$dst/pannellum.css"
cp "$src/COPYING" "$dst/LICENSE.pannellum"
