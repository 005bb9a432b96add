#!/usr/bin/env bash
# Starts encoderd in host mode on the emulated input and prints the URLs that
# answer. The root (settings, recordings, logs) is ./encoderd-root unless
# ENCODERD_ROOT names another; it lives outside the build trees, so a rebuild
# or `make clean` keeps it. The ports below are applied on every run:
#   RTSP_PORT (default 5554)   HTTP_PORT (8080)    HTTPS_PORT (8443)
#   RTSP2_PORT (8554)          HTTP2_PORT (8086)   HTTPS2_PORT (8444)
set -euo pipefail
bin=${1:-build/encoderd}
root=${ENCODERD_ROOT:-$(pwd)/encoderd-root}
rtsp_port=${RTSP_PORT:-5554}
http_port=${HTTP_PORT:-8080}
https_port=${HTTPS_PORT:-8443}
rtsp2_port=${RTSP2_PORT:-8554}
http2_port=${HTTP2_PORT:-8086}
https2_port=${HTTPS2_PORT:-8444}
ini=$root/box/box.ini
mkdir -p "$root/box"
# The WHIP publisher program is a stand-in in host mode, run from the root.
if [ -x "$(dirname "$bin")/whip_standin" ]; then
  mkdir -p "$root/tmp"
  cp -f "$(dirname "$bin")/whip_standin" "$root/tmp/whip"
fi
if [ ! -f "$ini" ]; then
  # A new root: stream 0 as H.264 on every HTTP output and RTSP, stream 4 as
  # JPEG/MJPEG, HTTPS on.
  cat > "$ini" <<INI
https_enable:1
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

# The box rewrites box.ini whole with every setting it has, so the port keys
# are set on every run: each line of the key gets the value (the box reads
# the first), a missing key is added.
set_key() {
  local file
  for file in "$ini" "$root/box/box_persistent.ini"; do
    [ -f "$file" ] || continue
    if grep -q "^$1:" "$file"; then
      sed -i "s|^$1:.*|$1:$2|" "$file"
    elif [ "$file" = "$ini" ]; then
      printf '%s:%s\n' "$1" "$2" >>"$file"
    fi
  done
}
set_key p_http_port "$http_port"
set_key http_port "$http2_port"
set_key rtsp_port "$rtsp2_port"
set_key https_port "$https2_port"

# The first value of a key as the box reads it (box_persistent.ini first).
ini_value() {
  local file line
  for file in "$root/box/box_persistent.ini" "$ini"; do
    [ -f "$file" ] || continue
    line=$(grep -m1 "^$1:" "$file" || true)
    if [ -n "$line" ]; then
      printf '%s' "${line#*:}"
      return
    fi
  done
  printf '%s' "$2"
}

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

export ENCODERD_ROOT="$root"
"$bin" -t "$rtsp_port" -s "$https_port" -w 0 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; exit 0' INT TERM

# The web server starts after the configuration is loaded; give it a while.
for _ in $(seq 1 100); do
  answers "$http_port" && break
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; exit $?; }
  sleep 0.2
done

# One write, so the block stays whole between the log lines.
urls=$({
  echo "encoderd (host mode), root $root"
  user=$(ini_value html_username qorbu)
  for port in "$http_port" "$http2_port"; do
    answers "$port" && echo "  web API:      http://127.0.0.1:$port/get_version   (user $user, password: html_password in box.ini)"
  done
  if [ "$(ini_value https_enable 0)" = 1 ]; then
    for port in "$https_port" "$https2_port"; do
      answers "$port" && echo "  web API:      https://127.0.0.1:$port/get_version   (self-signed certificate: curl -k)"
    done
  fi
  stream() {  # label, stream, output key, path
    if [ "$(ini_value "g0_s$2_$3_enable" 0)" = 1 ]; then
      echo "  $1$(ini_value "g0_s$2_$3_uri" "$4")"
    fi
  }
  if answers "$rtsp_port"; then
    stream "RTSP:         rtsp://127.0.0.1:$rtsp_port" 0 rtsp /0
  fi
  if answers "$http_port"; then
    base="http://127.0.0.1:$http_port"
    stream "HTTP-TS:      $base" 0 http_ts /0.ts
    stream "HLS:          $base" 0 http_hls /0.m3u8
    stream "HTTP-FLV:     $base" 0 http_flv /0.flv
    stream "fMP4:         $base" 0 http_fmp4 /0.mp4
    stream "JPEG:         $base" 4 http_jpg /4.jpg
    stream "MJPEG:        $base" 4 http_mjpg /4.mjpg
  fi
  echo "  commands run: $root/commands.log"
  echo "  board:        $root/run/emu.sock, one request per line, e.g. with"
  echo "                python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b\"\\n\"); print(s.recv(512).decode(), end=\"\")' $root/run/emu.sock \"signal 0\""
  echo "                (input 1280x720p@60 [hdmi|sdi], signal 0|1, watchdog, clock step <seconds>, status)"
  echo "Ctrl-C stops it."
})
printf '%s\n' "$urls"
wait "$pid"
