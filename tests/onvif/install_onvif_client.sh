#!/bin/sh
# Installs the onvif npm client (the ONVIF peer of the end-to-end tests) into
# the directory given, once: a second run finds it there and does nothing.
# Test programs run side by side: one installs while the others wait on the
# lock, so no two npm runs write the same directory.
set -e
dir=$1
version=0.8.1
installed() {
  [ -f "$dir/node_modules/onvif/package.json" ] &&
    grep -q "\"version\": \"$version\"" "$dir/node_modules/onvif/package.json"
}
installed && exit 0
mkdir -p "$dir"
exec 9>"$dir/.install.lock"
flock 9
installed && exit 0
npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "onvif@$version"
