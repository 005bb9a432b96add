#!/bin/sh
# Installs the onvif, node-onvif and onvif-nvt npm clients (the ONVIF peers of the
# end-to-end tests) into the directory given, once: a second run finds them
# there and does nothing. Test programs run side by side: one installs while
# the others wait on the lock, so no two npm runs write the same directory.
set -e
dir=$1
version=0.8.1
node_onvif_version=0.1.7
nvt_version=0.3.3
installed() {
  [ -f "$dir/node_modules/onvif/package.json" ] &&
    grep -q "\"version\": \"$version\"" "$dir/node_modules/onvif/package.json" &&
    [ -f "$dir/node_modules/node-onvif/package.json" ] &&
    grep -q "\"version\": \"$node_onvif_version\"" "$dir/node_modules/node-onvif/package.json" &&
    [ -f "$dir/node_modules/onvif-nvt/package.json" ] &&
    grep -q "\"version\": \"$nvt_version\"" "$dir/node_modules/onvif-nvt/package.json"
}
installed && exit 0
mkdir -p "$dir"
exec 9>"$dir/.install.lock"
flock 9
installed && exit 0
npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "onvif@$version" \
  "node-onvif@$node_onvif_version" "onvif-nvt@$nvt_version"
