#!/usr/bin/env python3
"""A small HTTPS PUT ingest for the HLS upload tests (loopback only).

Stores every PUT body under --dir by the last part of its path, keeps each
playlist version as playlist-<n>.m3u8 too, and appends one JSON line per
event to --journal: every TLS handshake (with the SNI name the client sent)
or handshake failure, and every request (method, path, Host, length, the
connection it came on). Writes its port to --port-file once listening.
"""
import argparse
import json
import os
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from socketserver import ThreadingMixIn

REASONS = {200: "OK", 201: "Created", 202: "Accepted", 204: "No Content", 401: "Unauthorized",
           404: "Not Found", 500: "Internal Server Error", 503: "Service Unavailable"}

args = None
lock = threading.Lock()
counters = {"conn": 0, "playlist": 0}


def journal(entry):
    with lock:
        with open(args.journal, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        name = self.path.rsplit("/", 1)[-1] or "root"
        entry = {"event": "request", "method": "PUT", "path": self.path, "host": self.headers.get("Host"),
                 "length": length, "received": len(body), "conn": self.connection.conn_id,
                 "content_type": self.headers.get("Content-Type")}
        is_list = name.endswith(".m3u8")
        with lock:
            with open(os.path.join(args.dir, name), "wb") as f:
                f.write(body)
            if is_list:
                with open(os.path.join(args.dir, "playlist-%d.m3u8" % counters["playlist"]), "wb") as f:
                    f.write(body)
                counters["playlist"] += 1
        journal(entry)
        if not is_list and args.stall_segment:
            time.sleep(120)  # takes the segment and never answers
            self.close_connection = True
            return
        code = args.code_m3u8 if is_list else args.code_ts
        if not is_list and name in args.fail_segment:
            args.fail_segment.remove(name)  # once
            code = 500
        self.reply(code)
        if not is_list and args.drop_after_segment:
            # Gone without a word, as an ingest that ends idle connections.
            self.close_connection = True

    def reply(self, code):
        # A reason given on the command line goes out byte for byte.
        reason = os.fsencode(args.reason) if args.reason is not None else REASONS.get(code, "Whatever").encode()
        status = b"HTTP/1.1 %d %s\r\n" % (code, reason)
        style = args.style
        if style == "length":
            body = b"stored\n"
            self.wfile.write(status + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        elif style == "big":
            # A body larger than one read, in several TLS records.
            body = b"x" * 20000
            self.wfile.write(status + b"Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body))
            for i in range(0, len(body), 3000):
                self.wfile.write(body[i:i + 3000])
                self.wfile.flush()
                time.sleep(0.002)
        elif style == "chunked":
            self.wfile.write(status + b"Transfer-Encoding: chunked\r\n\r\n")
            self.wfile.flush()
            for piece in (b"a" * 5000, b"b" * 9000, b"c" * 17):
                self.wfile.write(b"%x;ext=1\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.flush()
                time.sleep(0.002)
            self.wfile.write(b"0\r\nX-Trailer: 1\r\n\r\n")
        elif style == "close":
            self.wfile.write(status + b"Connection: close\r\n\r\nbody up to the close\n")
            self.close_connection = True
        elif style == "interim":
            body = b"done\n"
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n" + status +
                             b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.wfile.flush()


class Server(ThreadingMixIn, HTTPServer):
    daemon_threads = True
    context = None

    def finish_request(self, request, client_address):
        request.settimeout(15)
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            journal({"event": "handshake_failed", "error": str(e)})
            return
        with lock:
            counters["conn"] += 1
            conn.conn_id = counters["conn"]
        journal({"event": "handshake", "sni": getattr(conn, "sni_name", None), "conn": conn.conn_id})
        try:
            Handler(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--journal", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--code-m3u8", type=int, default=200)
    p.add_argument("--code-ts", type=int, default=201)
    p.add_argument("--style", default="length", choices=["length", "big", "chunked", "close", "interim"])
    p.add_argument("--drop-after-segment", action="store_true")
    p.add_argument("--stall-segment", action="store_true")
    p.add_argument("--reason", help="the reason phrase of every status line, as its bytes")
    p.add_argument("--fail-segment", action="append", default=[], help="answer 500 to this segment once")
    args = p.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

    def on_sni(sock, name, context):
        sock.sni_name = name

    ctx.sni_callback = on_sni
    server = Server(("127.0.0.1", 0), Handler)
    server.context = ctx
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
