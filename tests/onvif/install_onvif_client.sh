#!/bin/sh
# Installs the onvif npm client (the ONVIF peer of the end-to-end tests) into
# the directory given, once: a second run finds it there and does nothing.
set -e
dir=$1
version=0.8.1
if [ -f "$dir/node_modules/onvif/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dir/node_modules/onvif/package.json"; then
  exit 0
fi
mkdir -p "$dir"
npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "onvif@$version"
