#!/usr/bin/env bash
# Starts encoderd in host mode on the emulated input, its log going to a file,
# and prints the URLs it serves once start-up has settled, with a plain line
# for each port it could not open (a box that can open none of its web ports
# ends, and the script with it, saying which). The root (settings, recordings, logs) is ./encoderd-root unless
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

log=$root/encoderd.log
# Whether the box itself listens on the TCP port (another program answering
# on it does not count): one of its sockets is a listener on that port.
box_listens() {
  local inodes
  inodes=$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n' | sort -u)
  [ -n "$inodes" ] || return 1
  awk -v port="$(printf '%04X' "$1")" -v inodes="$inodes" '
    BEGIN { n = split(inodes, list, "\n"); for (i = 1; i <= n; i++) mine[list[i]] = 1 }
    FNR > 1 && $4 == "0A" && substr($2, length($2) - 3) == port && ($10 in mine) { found = 1 }
    END { exit found ? 0 : 1 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
# The box's own words on a port it could not open, empty when it said none.
port_refusal() {
  grep -E "port $1 could not be opened|https ports ([0-9]+,)?$1(,[0-9]+)? not opened" "$log" 2>/dev/null |
    tail -n1 | sed -E 's/^[0-9-]+ [0-9:]+ \[[a-z ]+\] //'
}

# Every port the settings open: the port, its environment variable, what it serves.
ports=("$http_port HTTP_PORT web API and HTTP streams" "$http2_port HTTP2_PORT second web port"
       "$rtsp_port RTSP_PORT RTSP" "$rtsp2_port RTSP2_PORT second RTSP port")
if [ "$(ini_value https_enable 0)" = 1 ]; then
  ports+=("$https_port HTTPS_PORT HTTPS web API" "$https2_port HTTPS2_PORT second HTTPS port")
fi
# A NOT OPENED line for each port the box does not listen on; with "said",
# only for those it said it could not open.
not_opened() {
  local entry port variable what reason
  for entry in "${ports[@]}"; do
    read -r port variable what <<<"$entry"
    box_listens "$port" && continue
    reason=$(port_refusal "$port")
    [ -n "$reason" ] || [ -z "${1:-}" ] || continue
    echo "NOT OPENED: port $port ($what): ${reason:-the box has not opened it}"
    echo "            choose another port with $variable=<port> make run"
  done
}
# Settled: each port is open, or the box said why not.
settled() {
  local entry port
  for entry in "${ports[@]}"; do
    port=${entry%% *}
    box_listens "$port" || [ -n "$(port_refusal "$port")" ] || return 1
  done
}

export ENCODERD_ROOT="$root"
echo "encoderd (host mode) starting; its log: $log"
# The log goes to a file, so the summary below stays on the screen.
"$bin" -t "$rtsp_port" -s "$https_port" -w 0 >"$log" 2>&1 &
pid=$!
# Ctrl-C stops the box; a second one while it stops ends it at once.
stop_box() {
  kill -TERM "$pid" 2>/dev/null || true
  if [ -z "${stopping:-}" ]; then
    stopping=1
    echo "stopping encoderd (Ctrl-C again to end it at once)"
  fi
}
trap stop_box INT TERM

# Waits for the box to end (a trapped signal interrupts a wait, so again while
# it runs), then says how it ended unless it was told to stop.
ended() {
  local status=0
  while :; do
    if wait "$pid" 2>/dev/null; then status=0; else status=$?; fi
    kill -0 "$pid" 2>/dev/null || break
  done
  if [ -z "${stopping:-}" ]; then
    echo "encoderd ended by itself (status $status); the end of its log ($log):"
    tail -n 20 "$log"
    # The summary names them, unless the box ended before it was shown.
    [ -n "${summary_shown:-}" ] || not_opened said
  fi
  exit "$status"
}

# The servers start after the configuration is loaded; give them a while.
for _ in $(seq 1 150); do
  settled && break
  kill -0 "$pid" 2>/dev/null || ended
  sleep 0.2
done

# A box that could not start its servers ends by itself: say so instead.
kill -0 "$pid" 2>/dev/null || ended

user=$(ini_value html_username qorbu)
stream() {  # label, stream, output key, path
  if [ "$(ini_value "g0_s$2_$3_enable" 0)" = 1 ]; then
    echo "  $1$(ini_value "g0_s$2_$3_uri" "$4")"
  fi
}
# One write, so the block stays whole.
summary=$({
  echo
  echo "encoderd (host mode), root $root"
  for port in "$http_port" "$http2_port"; do
    box_listens "$port" && echo "  web API:      http://127.0.0.1:$port/get_version   (user $user, password: html_password in box.ini)"
  done
  if [ "$(ini_value https_enable 0)" = 1 ]; then
    for port in "$https_port" "$https2_port"; do
      box_listens "$port" && echo "  web API:      https://127.0.0.1:$port/get_version   (self-signed certificate: curl -k)"
    done
  fi
  if box_listens "$rtsp_port"; then
    stream "RTSP:         rtsp://127.0.0.1:$rtsp_port" 0 rtsp /0
  fi
  if box_listens "$http_port"; then
    base="http://127.0.0.1:$http_port"
    stream "HTTP-TS:      $base" 0 http_ts /0.ts
    stream "HLS:          $base" 0 http_hls /0.m3u8
    stream "HTTP-FLV:     $base" 0 http_flv /0.flv
    stream "fMP4:         $base" 0 http_fmp4 /0.mp4
    stream "JPEG:         $base" 4 http_jpg /4.jpg
    stream "MJPEG:        $base" 4 http_mjpg /4.mjpg
  fi
  echo "  log:          $log   (tail -f to follow it)"
  echo "  commands run: $root/commands.log"
  echo "  board:        $root/run/emu.sock, one request per line, e.g. with"
  echo "                python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()+b\"\\n\"); print(s.recv(512).decode(), end=\"\")' $root/run/emu.sock \"signal 0\""
  echo "                (input 1280x720p@60 [hdmi|sdi], signal 0|1, watchdog, clock step <seconds>, status)"
  not_opened
  echo "Ctrl-C stops it."
})
printf '%s\n' "$summary"
summary_shown=1
ended
