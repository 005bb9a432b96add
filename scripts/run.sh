#!/usr/bin/env bash
# Starts encoderd in host mode on the emulated input, with a root of its own
# under the build tree and unprivileged ports, and prints where to watch it.
set -euo pipefail
bin=${1:-build/encoderd}
root=${ENCODERD_ROOT:-$(pwd)/build/run-root}
rtsp_port=${RTSP_PORT:-5554}
http_port=${HTTP_PORT:-8080}
mkdir -p "$root/box"
if [ ! -f "$root/box/box.ini" ]; then
  cat > "$root/box/box.ini" <<INI
p_http_port:$http_port
http_port:8086
rtsp_port:8554
https_port:8443
INI
fi
cat <<TXT
encoderd (host mode), root $root
  web API:      http://127.0.0.1:$http_port/get_version
  RTSP:         rtsp://127.0.0.1:$rtsp_port/
  HTTP-TS:      http://127.0.0.1:$http_port/live/0.ts
  HLS:          http://127.0.0.1:$http_port/live/0.m3u8
  HTTP-FLV:     http://127.0.0.1:$http_port/live/0.flv
  JPEG:         http://127.0.0.1:$http_port/live/4.jpg
  commands run: $root/commands.log
Ctrl-C stops it.
TXT
export ENCODERD_ROOT="$root"
exec "$bin" -t "$rtsp_port" -s 8443 -w 0
