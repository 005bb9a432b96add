#!/usr/bin/env python3
"""Drives headless Chromium over its DevTools port and prints one JSON line per page.

  browser_driver.py <chromium> <devtools port> <profile dir> <authorization> <url>...

Every request the browser sends carries the Authorization value, as a login
the browser holds for the box would. Each page is loaded in turn; it is done
when its title becomes "done" (or after 30 seconds).
"""
import ctypes
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

import websocket


def die_with_parent():
    # The browser ends with this driver, even when the test kills the driver.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def stop_group(browser, sig):
    try:
        os.killpg(browser.pid, sig)
    except ProcessLookupError:
        pass


def main():
    chromium, port, profile, authorization, *urls = sys.argv[1:]
    browser = subprocess.Popen(
        [chromium, "--no-sandbox", "--disable-gpu", "--no-first-run", "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=" + port, "--remote-allow-origins=*", "--user-data-dir=" + profile, "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=die_with_parent)
    try:
        target = None
        for _ in range(100):
            try:
                with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port, timeout=2) as reply:
                    pages = [t for t in json.load(reply) if t.get("type") == "page"]
                if pages:
                    target = pages[0]["webSocketDebuggerUrl"]
                    break
            except OSError:
                pass
            time.sleep(0.2)
        if not target:
            print(json.dumps({"error": "no DevTools page target"}))
            return 1
        ws = websocket.create_connection(target, timeout=30, suppress_origin=True)
        next_id = [0]

        def call(method, **params):
            next_id[0] += 1
            ws.send(json.dumps({"id": next_id[0], "method": method, "params": params}))
            while True:
                message = json.loads(ws.recv())
                if message.get("id") == next_id[0]:
                    return message.get("result", {})

        call("Network.enable")
        call("Network.setExtraHTTPHeaders", headers={"Authorization": authorization})
        call("Page.enable")
        for url in urls:
            call("Page.navigate", url=url)
            title = ""
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                title = call("Runtime.evaluate", expression="document.title").get("result", {}).get("value", "")
                if title == "done":
                    break
                time.sleep(0.2)
            agent = call("Runtime.evaluate", expression="navigator.userAgent").get("result", {}).get("value", "")
            print(json.dumps({"url": url, "title": title, "agent": agent}), flush=True)
        ws.close()
    finally:
        # The browser and every process it started, as one group.
        stop_group(browser, signal.SIGTERM)
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            pass
        stop_group(browser, signal.SIGKILL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
