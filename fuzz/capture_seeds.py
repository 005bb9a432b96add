#!/usr/bin/env python3
"""Captures the network seeds of the fuzz corpus from real clients.

Starts encoderd (host mode) behind a recording TCP relay, runs curl, ffmpeg,
ffprobe and gst-launch against the relay, and writes what each client sent
(its bytes towards the box, interleaved RTCP included) as one seed per
connection. The saved box.ini of that run seeds the box.ini target.

Usage: fuzz/capture_seeds.py <encoderd binary> <corpus dir>
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

MAX_SEED = 64 * 1024


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class relay:
    """Accepts on a port of its own, connects each client to the box, and
    keeps the client's bytes of each connection under the current label."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.label = "unnamed"
        self.captures = []  # (label, bytearray)
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            client, _ = self.server.accept()
            box = socket.create_connection(("127.0.0.1", self.target_port))
            record = bytearray()
            with self.lock:
                self.captures.append((self.label, record))
            threading.Thread(target=self.pump, args=(client, box, record), daemon=True).start()
            threading.Thread(target=self.pump, args=(box, client, None), daemon=True).start()

    @staticmethod
    def pump(src, dst, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if record is not None and len(record) < MAX_SEED:
                    record.extend(data[: MAX_SEED - len(record)])
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def run(label, r, argv, timeout=20):
    r.label = label
    try:
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        pass
    time.sleep(0.3)


def write_seeds(r, directory, keep=lambda data: True):
    os.makedirs(directory, exist_ok=True)
    counts = {}
    with r.lock:
        captures = list(r.captures)
    written = 0
    for label, data in captures:
        if not data or not keep(bytes(data)):
            continue
        counts[label] = counts.get(label, 0) + 1
        name = label if counts[label] == 1 else "%s_%d" % (label, counts[label])
        with open(os.path.join(directory, name), "wb") as f:
            f.write(bytes(data))
        written += 1
    return written


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, corpus = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix="encoderd-seeds-")
    http_port, rtsp_port = free_port(), free_port()
    os.makedirs(root + "/box")
    with open(root + "/box/box.ini", "w") as f:
        f.write(
            "p_http_port:%d\nhttp_port:%d\nrtsp_port:%d\nhttps_enable:0\n"
            "g0_s0_venc_codec:96\ng0_s0_http_ts_enable:1\ng0_s0_http_hls_enable:1\n"
            "g0_s0_http_flv_enable:1\ng0_s0_http_fmp4_enable:1\ng0_s0_rtsp_enable:1\n"
            % (http_port, free_port(), free_port())
        )
    env = dict(os.environ, ENCODERD_ROOT=root)
    log = open(root + ".out", "wb")
    box = subprocess.Popen([binary, "-t", str(rtsp_port), "-w", "0"], env=env, stdout=log, stderr=log)
    try:
        deadline = time.time() + 120
        while b"bsb_mem = " not in open(root + ".out", "rb").read():
            if time.time() > deadline or box.poll() is not None:
                sys.exit("encoderd did not start; see " + root + ".out")
            time.sleep(0.2)
        web = relay(http_port)
        rtsp = relay(rtsp_port)
        h = "http://127.0.0.1:%d" % web.port
        hu = "http://qorbu:qorbu@127.0.0.1:%d" % web.port
        rt = "rtsp://127.0.0.1:%d/0" % rtsp.port

        run("curl_get_version", web, ["curl", "-s", h + "/get_version"])
        run("curl_basic", web, ["curl", "-s", "--basic", "-u", "qorbu:qorbu", h + "/get_version"])
        run("curl_digest", web, ["curl", "-s", "--digest", "-u", "qorbu:qorbu", h + "/get_version?a=1&b=%41"])
        run("curl_head", web, ["curl", "-s", "-I", h + "/index.html"])
        run("curl_form", web, ["curl", "-s", "-u", "qorbu:qorbu", "-d", "hostname=Studio%20A&dhcp=0", h + "/set_network"])
        run("curl_pipelined", web, ["curl", "-s", "-u", "qorbu:qorbu", h + "/get_version", h + "/get_status"])
        run("curl_upload", web, ["curl", "-s", "-u", "qorbu:qorbu", "-F", "file=@/etc/hostname", h + "/upload"])
        run("ffprobe_http_ts", web, ["ffprobe", "-v", "quiet", "-rw_timeout", "5000000", hu + "/0.ts"])
        run("ffmpeg_hls", web, ["ffmpeg", "-v", "quiet", "-i", h + "/0.m3u8", "-t", "1", "-f", "null", "-"])
        run("ffmpeg_flv", web, ["ffmpeg", "-v", "quiet", "-i", h + "/0.flv", "-t", "1", "-f", "null", "-"])
        run("ffmpeg_fmp4", web, ["ffmpeg", "-v", "quiet", "-i", h + "/0.mp4", "-t", "1", "-f", "null", "-"])
        run("gst_souphttpsrc_ts", web, ["gst-launch-1.0", "-q", "souphttpsrc", "location=" + h + "/0.ts",
                                        "num-buffers=20", "!", "fakesink"])
        run("gst_souphttpsrc_auth", web, ["gst-launch-1.0", "-q", "souphttpsrc", "location=" + h + "/get_version",
                                          "user-id=qorbu", "user-pw=qorbu", "!", "fakesink"])

        run("ffmpeg_tcp", rtsp, ["ffmpeg", "-v", "quiet", "-rtsp_transport", "tcp", "-i", rt, "-t", "2", "-f", "null", "-"])
        run("ffmpeg_udp", rtsp, ["ffmpeg", "-v", "quiet", "-rtsp_transport", "udp", "-i", rt, "-t", "2", "-f", "null", "-"])
        run("ffmpeg_login", rtsp, ["ffmpeg", "-v", "quiet", "-rtsp_transport", "tcp", "-i",
                                   "rtsp://qorbu:qorbu@127.0.0.1:%d/0" % rtsp.port, "-t", "1", "-f", "null", "-"])
        run("gst_rtspsrc_tcp", rtsp, ["gst-launch-1.0", "-q", "rtspsrc", "location=" + rt, "protocols=tcp",
                                      "!", "fakesink", "num-buffers=100"], timeout=8)
        run("gst_rtspsrc_udp", rtsp, ["gst-launch-1.0", "-q", "rtspsrc", "location=" + rt, "protocols=udp",
                                      "!", "fakesink", "num-buffers=100"], timeout=8)
        run("curl_rtsp_options", rtsp, ["curl", "-s", "--max-time", "5", rt])
        run("curl_rtsp_describe", rtsp, ["curl", "-s", "--max-time", "5", "--rtsp-request", "DESCRIBE", rt])

        n_web = write_seeds(web, os.path.join(corpus, "http_request"))
        n_auth = write_seeds(web, os.path.join(corpus, "http_auth"), lambda d: b"Authorization:" in d)
        n_auth += write_seeds(rtsp, os.path.join(corpus, "http_auth"), lambda d: b"Authorization:" in d)
        n_rtsp = write_seeds(rtsp, os.path.join(corpus, "rtsp_request"))
        os.makedirs(os.path.join(corpus, "box_ini"), exist_ok=True)
        shutil.copy(root + "/box/box.ini", os.path.join(corpus, "box_ini", "saved_box.ini"))
        if os.path.exists(root + "/box/box_persistent.ini"):
            shutil.copy(root + "/box/box_persistent.ini", os.path.join(corpus, "box_ini", "saved_box_persistent.ini"))
        print("seeds: http_request %d, http_auth %d, rtsp_request %d" % (n_web, n_auth, n_rtsp))
    finally:
        box.terminate()
        box.wait(timeout=30)
        log.close()
        shutil.rmtree(root, ignore_errors=True)
        os.unlink(root + ".out")


if __name__ == "__main__":
    main()
