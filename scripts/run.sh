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
  # Unprivileged ports; stream 0 as H.264 on every HTTP output and RTSP, and
  # the input preview as JPEG/MJPEG.
  cat > "$root/box/box.ini" <<INI
p_http_port:$http_port
http_port:8086
rtsp_port:8554
https_port:8443
g0_s0_venc_codec:96
g0_s0_http_ts_enable:1
g0_s0_http_hls_enable:1
g0_s0_http_flv_enable:1
g0_s0_http_fmp4_enable:1
g0_s0_rtsp_enable:1
g0_s4_http_jpg_enable:1
g0_s4_http_mjpg_enable:1
INI
fi
cat <<TXT
encoderd (host mode), root $root
  web API:      http://127.0.0.1:$http_port/get_version   (user qorbu, password qorbu)
  RTSP:         rtsp://127.0.0.1:$rtsp_port/0
  HTTP-TS:      http://127.0.0.1:$http_port/0.ts
  HLS:          http://127.0.0.1:$http_port/0.m3u8
  HTTP-FLV:     http://127.0.0.1:$http_port/0.flv
  fMP4:         http://127.0.0.1:$http_port/0.mp4
  JPEG:         http://127.0.0.1:$http_port/vi_preview.jpg
  commands run: $root/commands.log
  board:        $root/run/emu.sock, one request per line, e.g. with
                python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b"\\n"); print(s.recv(512).decode(), end="")' $root/run/emu.sock "signal 0"
                (input 1280x720p@60 [hdmi|sdi], signal 0|1, watchdog, clock step <seconds>, status)
Ctrl-C stops it.
TXT
export ENCODERD_ROOT="$root"
exec "$bin" -t "$rtsp_port" -s 8443 -w 0
