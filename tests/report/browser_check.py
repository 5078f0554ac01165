#!/usr/bin/env python3
"""Opens collector-report's pages in headless Chromium and checks what a reader sees.

Usage: browser_check.py SITE EXPECT.json SHOTS

SITE is the folder of the pages, EXPECT.json what the database holds:
  {"stations": {NAME: [cell texts the fleet page's row must hold], ...},
   "plots": {NAME: {SVG FILE: points, ...}, ...},
   "order": [NAME, ...],            (optional: the fleet page's rows in this order)
   "counts": {PROBLEM: count, ...}} (optional: the fleet page's count of each problem)
A plot of 0 points is one drawn from buckets: it must show its range as a band.
SHOTS is where the screenshots go (index.png, NAME.png).

The browser is driven over its DevTools pipe (file descriptors 3 and 4): each page is
loaded from file://, its content read with Runtime.evaluate, every request and every console
message recorded. Checks: the fleet page has a row per station holding the expected texts;
each station page's plots are loaded and drawn at a real size; each plot file holds the
expected points, or a band of each bucket's range; the rows come in the expected order and
the count of each problem is shown; a value shown as unknown does not look like a known one; no page runs a script or asks for anything but its own files; nothing is
logged as an error; the pages fit a phone's width (wide tables scroll inside their box); a
screenshot of each page is not blank. Exit status 0 when all hold, 1 otherwise, 2 when the
browser cannot be driven.
"""
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

CHROMIUM = "/usr/bin/chromium"


class Browser:
    def __init__(self, profile):
        flags = [
            CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-dev-shm-usage", "--user-data-dir=" + profile,
            "--remote-debugging-pipe", "--enable-logging=stderr", "--v=0",
        ]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        os.set_inheritable(to_child_r, True)
        os.set_inheritable(from_child_w, True)
        self.log = tempfile.TemporaryFile()

        # The browser's ends at 3 and 4; each moved out of the way first, so that one dup2
        # cannot close the other.
        def fds():
            r, w = os.dup(to_child_r), os.dup(from_child_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.proc = subprocess.Popen(flags + ["about:blank"], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, preexec_fn=fds,
                                     pass_fds=(3, 4))
        os.close(to_child_r)
        os.close(from_child_w)
        self.buf = b""
        self.next_id = 0
        self.events = []

    def _read_message(self):
        while b"\0" not in self.buf:
            chunk = os.read(self.from_child, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        while True:
            m = self._read_message()
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, method, session):
        for i, m in enumerate(self.events):
            if m.get("method") == method and m.get("sessionId") == session:
                return self.events.pop(i)
        while True:
            m = self._read_message()
            if m.get("method") == method and m.get("sessionId") == session:
                return m
            self.events.append(m)

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def png_pixels(data):
    """Width, height and the rows of RGB(A) pixel tuples of a PNG (8-bit RGB or RGBA)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height, ctype = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6), "not an 8-bit RGB(A) PNG"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pr) & 255
        rows.append(line)
        prev = line
    return width, height, rows, bpp


def inked_share(png):
    """The share of pixels that are not the page's white."""
    width, height, rows, bpp = png_pixels(png)
    inked = 0
    for line in rows:
        for x in range(0, width * bpp, bpp):
            if line[x] < 240 or line[x + 1] < 240 or line[x + 2] < 240:
                inked += 1
    return inked / float(width * height)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    site, expect_file, shots = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(expect_file) as f:
        expect = json.load(f)
    os.makedirs(shots, exist_ok=True)
    problems = []
    profile = tempfile.mkdtemp(prefix="report-browser-")
    b = Browser(profile)
    try:
        target = b.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        s = b.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            b.call(domain + ".enable", session=s)

        def open_page(url, width=1100, height=900, mobile=False):
            b.call("Emulation.setDeviceMetricsOverride",
                   {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile},
                   session=s)
            b.call("Page.navigate", {"url": url}, session=s)
            b.wait_event("Page.loadEventFired", s)

        def evaluate(expr):
            r = b.call("Runtime.evaluate", {"expression": expr, "returnByValue": True},
                       session=s)
            if "exceptionDetails" in r:
                raise RuntimeError(f"evaluate failed: {r['exceptionDetails']}")
            return r["result"].get("value")

        def screenshot(name):
            size = evaluate("[document.documentElement.scrollWidth,"
                            " document.documentElement.scrollHeight]")
            shot = b.call("Page.captureScreenshot",
                          {"format": "png", "captureBeyondViewport": True,
                           "clip": {"x": 0, "y": 0, "width": size[0], "height": size[1],
                                    "scale": 1}}, session=s)
            png = base64.b64decode(shot["data"])
            with open(os.path.join(shots, name + ".png"), "wb") as f:
                f.write(png)
            share = inked_share(png)
            if share < 0.01:
                problems.append(f"the screenshot of {name} is blank ({share:.4f} inked)")

        def fits_a_phone(page):
            open_page("file://" + os.path.join(site, page), 390, 844, True)
            overflow = evaluate("document.documentElement.scrollWidth - window.innerWidth")
            if overflow > 0:
                problems.append(f"{page} is {overflow} px wider than a phone's screen")

        # The fleet page.
        open_page("file://" + os.path.join(site, "index.html"), 1700, 700)
        rows = evaluate("[...document.querySelectorAll('#stations tbody tr')].map(tr =>"
                        " [tr.dataset.station, [...tr.cells].map(td => td.textContent)])")
        shown = {name: cells for name, cells in rows}
        if sorted(shown) != sorted(expect["stations"]):
            problems.append(f"the fleet page lists {sorted(shown)}, not "
                            f"{sorted(expect['stations'])}")
        for name, texts in expect["stations"].items():
            for t in texts:
                if not any(t in cell for cell in shown.get(name, [])):
                    problems.append(f"the fleet page's row of {name} does not show {t!r}: "
                                    f"{shown.get(name)}")
        if "order" in expect:
            order = [name for name, _ in rows]
            if order != expect["order"]:
                problems.append(f"the fleet page's rows come as {order}, not {expect['order']}")
        if "counts" in expect:
            counts = evaluate("Object.fromEntries([...document.querySelectorAll("
                              "'#counts [data-problem]')].map(e => [e.dataset.problem,"
                              " e.textContent]))")
            for kind, n in expect["counts"].items():
                if counts.get(kind) != f"{kind}: {n}":
                    problems.append(f"the fleet page counts {counts.get(kind)!r} for {kind!r},"
                                    f" not {n}")
        if evaluate("document.scripts.length") != 0:
            problems.append("the fleet page has a script")
        # An unknown value is grey and slanted, never in the colour of a known good one.
        look_alike = evaluate(
            "(() => { const ok = document.createElement('span'); ok.className = 'ok';"
            " document.body.appendChild(ok); const c = getComputedStyle(ok).color; ok.remove();"
            " return [...document.querySelectorAll('td')].filter(td =>"
            " td.textContent.includes('unknown')).filter(td => getComputedStyle(td).color == c"
            " || getComputedStyle(td).fontStyle != 'italic').map(td => td.outerHTML); })()")
        for cell in look_alike:
            problems.append(f"an unknown value looks like a known one: {cell}")
        screenshot("index")
        fits_a_phone("index.html")

        # Each station's page and its plots.
        for name, plots in expect["plots"].items():
            page = "station-" + name + ".html"
            open_page("file://" + os.path.join(site, page))
            images = evaluate("[...document.images].map(i => [i.getAttribute('src'), i.complete,"
                              " i.naturalWidth, i.getBoundingClientRect().width,"
                              " i.getBoundingClientRect().height])")
            drawn = {src: (done, natural, w, h) for src, done, natural, w, h in images}
            if sorted(drawn) != sorted(plots):
                problems.append(f"{page} shows the plots {sorted(drawn)}, not {sorted(plots)}")
            for src, (done, natural, w, h) in drawn.items():
                if not done or natural == 0 or w < 300 or h < 100:
                    problems.append(f"{page}: {src} is not drawn at a real size "
                                    f"(loaded {done}, {natural} px, shown {w}x{h})")
            if evaluate("document.scripts.length") != 0:
                problems.append(f"{page} has a script")
            screenshot(name)
            fits_a_phone(page)
            for svg, points in plots.items():
                open_page("file://" + os.path.join(site, svg))
                got = evaluate("[...document.querySelectorAll('use')].filter(u =>"
                               " u.getAttribute('transform') &&"
                               " (u.getAttribute('xlink:href') || u.getAttribute('href')) =="
                               " '#gpPt6').length")
                box = evaluate("(r => [r.width, r.height])"
                               "(document.documentElement.getBoundingClientRect())")
                if got != points:
                    problems.append(f"{svg} draws {got} points, not {points}")
                if points == 0:
                    bands = evaluate("[...document.querySelectorAll('polygon')].filter(p =>"
                                     " p.getAttribute('fill-opacity') &&"
                                     " p.getBBox().width > 100 && p.getBBox().height > 0).length")
                    if bands < 1:
                        problems.append(f"{svg} draws no band of its buckets' range")
                if box[0] < 300 or box[1] < 100:
                    problems.append(f"{svg} renders at {box}")

        # What the pages asked for and what was logged.
        for m in b.events:
            method, p = m.get("method"), m.get("params", {})
            if method == "Network.requestWillBeSent":
                url = p["request"]["url"]
                if not url.startswith("file://" + site + "/"):
                    problems.append(f"a page asked for {url}")
            elif method == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                problems.append(f"console error: {p.get('args')}")
            elif method == "Runtime.exceptionThrown":
                problems.append(f"exception: {p.get('exceptionDetails')}")
            elif method == "Log.entryAdded" and p["entry"].get("level") == "error":
                problems.append(f"logged error: {p['entry'].get('text')} "
                                f"({p['entry'].get('url')})")
    except (RuntimeError, OSError, KeyError, AssertionError) as e:
        log = b.close()
        shutil.rmtree(profile, ignore_errors=True)
        print(f"browser_check: cannot drive the browser: {e}\n{log[-3000:]}", file=sys.stderr)
        return 2
    log = b.close()
    shutil.rmtree(profile, ignore_errors=True)
    for line in log.splitlines():
        if "CONSOLE" in line and ("ERROR" in line or "error" in line):
            problems.append(f"console: {line}")
    for p in problems:
        print("browser_check: " + p)
    if not problems:
        print(f"browser_check: {len(expect['stations'])} stations and "
              f"{sum(len(p) for p in expect['plots'].values())} plots as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
