#!/usr/bin/python3
"""Independent check of velk-sim's DXtrade platform with tools that are not ours: curl for
HTTP (cookie jar, gzip) and Python's websockets client for the push channel, plus raw sockets
for clients that misbehave. Run with Debian's /usr/bin/python3 (it has python3-websockets).

usage: check_dxtrade.py --sim PATH/velk-sim CASE...   (CASE "all" runs every case)
Exit status 0 when every case passed; each failure is printed with its reason.
"""
import argparse
import asyncio
import gzip
import json
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import websockets

ATMOSPHERE_QUERY = (
    "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false")
LOGIN_HEADERS = [
    ("Content-Type", "application/json; charset=UTF-8"),
    ("Accept", "*/*"),
    ("Accept-Language", "en-US,en;q=0.9"),
    ("X-Requested-With", "XMLHttpRequest"),
]
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SIM = None
WORK = None


class CheckFailed(Exception):
    pass


def check(cond, message):
    if not cond:
        raise CheckFailed(message)


class Sim:
    """One velk-sim process on a free port; the base URL is the first line it prints."""

    def __init__(self, scenario="demo", scenario_text=None, args=(), env=None):
        self.dir = tempfile.mkdtemp(dir=WORK)
        if scenario_text is not None:
            scenario = os.path.join(self.dir, "scenario.toml")
            with open(scenario, "w") as f:
                f.write(scenario_text)
        self.record = os.path.join(self.dir, "record.jsonl")
        cmd = [SIM, "--scenario", scenario, "--record", self.record, *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, cwd=self.dir)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        if not line.startswith("http"):
            self.stop()
            raise CheckFailed(f"velk-sim did not start: {self.proc.stderr.read().decode()}")
        self.url = line
        self.ws_url = line.replace("http", "ws", 1)
        self.jar = os.path.join(self.dir, "cookies.txt")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def curl(self, path, *args, headers=(), data=None, compressed=True, cacert=None, base=None):
        """Runs curl with this instance's cookie jar; returns (status, headers, body bytes)."""
        head = os.path.join(self.dir, "head.txt")
        cmd = ["curl", "-sS", "--max-time", "10", "-b", self.jar, "-c", self.jar, "-D", head,
               "-o", "-"]
        if compressed:
            cmd.append("--compressed")
        if cacert:
            cmd += ["--cacert", cacert]
        for name, value in headers:
            cmd += ["-H", f"{name}: {value}"]
        if data is not None:
            cmd += ["--data-binary", data]
        cmd += [*args, (base or self.url) + path]
        out = subprocess.run(cmd, capture_output=True, timeout=20)
        if out.returncode != 0:
            return None, [], out.stderr
        with open(head) as f:
            lines = [l.rstrip("\r\n") for l in f if l.strip()]
        statuses = [l for l in lines if l.startswith("HTTP/")]
        status = int(statuses[-1].split()[1])
        hdrs = [tuple(p.strip() for p in l.split(":", 1)) for l in lines if ":" in l]
        return status, hdrs, out.stdout

    def cookie(self, name):
        if not os.path.exists(self.jar):
            return None
        with open(self.jar) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 7 and parts[5] == name:
                    return parts[6]
        return None

    def login(self, username="demo", password="demo-password", cacert=None):
        self.curl("/", cacert=cacert)
        body = json.dumps({"password": password, "username": username}, separators=(",", ":"))
        status, _, reply = self.curl("/api/auth/login", headers=LOGIN_HEADERS, data=body,
                                     cacert=cacert)
        return status, json.loads(reply) if status == 200 else reply

    def recording(self):
        with open(self.record) as f:
            return [json.loads(l) for l in f if l.strip()]

    def served_recording(self):
        status, _, body = self.curl("/__sim/requests")
        check(status == 200, f"control endpoint answered {status}")
        return [json.loads(l) for l in body.decode().splitlines() if l.strip()]


def pieces(frame):
    """Splits a push frame into (declared length, payload) pairs and checks the framing."""
    parts = frame.split("|")
    check(parts[-1] == "", f"frame does not end with a bar: {frame[:80]!r}")
    parts = parts[:-1]
    check(len(parts) % 2 == 0, f"odd number of pieces: {frame[:80]!r}")
    out = []
    for i in range(0, len(parts), 2):
        check(parts[i].isdigit(), f"missing length prefix: {parts[i][:40]!r}")
        check(int(parts[i]) == len(parts[i + 1].encode()),
              f"length prefix {parts[i]} for {len(parts[i + 1].encode())} bytes")
        out.append(parts[i + 1])
    return out


def envelopes(frame):
    out = []
    for p in pieces(frame):
        env = json.loads(p)
        check(set(env) == {"type", "accountId", "body"}, f"envelope keys {sorted(env)}")
        out.append(env)
    return out


async def read_frames(ws, count, timeout=5.0):
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count:
        left = deadline - time.monotonic()
        check(left > 0, f"only {len(frames)} of {count} frames within {timeout}s")
        frames.append(await asyncio.wait_for(ws.recv(), left))
    return frames


def connect(sim, cookie=None, query=ATMOSPHERE_QUERY, ssl_ctx=None, url=None):
    headers = {"Cookie": cookie} if cookie else {}
    return websockets.connect(f"{url or sim.ws_url}/client/connector?{query}",
                              extra_headers=headers, ssl=ssl_ctx, open_timeout=10,
                              max_size=None)


SNAPSHOT_TYPES = ["ACCOUNTS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS", "INSTRUMENTS", "QUOTE"]


# ---------------------------------------------------------------------------------- cases

def case_login_flow():
    with Sim() as sim:
        # The login page, compressed on the wire because curl offers gzip.
        status, hdrs, raw = sim.curl("/", compressed=False,
                                     headers=[("Accept-Encoding", "gzip, deflate, br, zstd")])
        check(status == 200, f"login page answered {status}")
        check(("Content-Encoding", "gzip") in hdrs, f"page not gzipped: {hdrs}")
        page = gzip.decompress(raw).decode()
        m = re.search(r'<meta name="csrf" content="([^"]*)"', page)
        check(m and m.group(1) == "5f0c3e1a-demo-csrf-token", "csrf meta tag missing")
        check(sim.cookie("DXT_ROUTE") == "web-1", "page cookie not set")

        cases = [  # user, password, successful
            ("demo", "wrong", False),
            ("nobody", "demo-password", False),
            ("demo", "demo-password", True),
        ]
        for user, password, ok in cases:
            status, reply = sim.login(user, password)
            check(status == 200, f"login {user}/{password} answered {status}")
            check(reply["loginInfoTO"]["successful"] is ok, f"login {user}/{password}: {reply}")
            check((sim.cookie("DXSESSION") is not None) == ok,
                  f"session cookie after login {user}/{password}")
        status, _, _ = sim.curl("/api/auth/login", headers=LOGIN_HEADERS, data="not json")
        check(status == 400, f"malformed login body answered {status}")

        # Account switch: needs the session cookie and the page's CSRF token.
        switch = "/api/accounts/switch?accountId=20077"
        token = ("X-CSRF-Token", "5f0c3e1a-demo-csrf-token")
        for headers, expected in [([], 403), ([("X-CSRF-Token", "bad")], 403), ([token], 200)]:
            status, _, _ = sim.curl(switch, "-X", "POST", headers=headers)
            check(status == expected, f"switch with {headers} answered {status}, not {expected}")
        status, _, _ = sim.curl("/api/accounts/switch?accountId=nope", "-X", "POST",
                                headers=[token])
        check(status == 404, f"switch to an unknown account answered {status}")
        status, _, _ = subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
             "-H", token[0] + ": " + token[1], sim.url + switch],
            capture_output=True, timeout=20).stdout.decode(), None, None
        check(status == "401", f"switch without a session answered {status}")

        # The recording holds the login request exactly as curl put it on the wire.
        logins = [r for r in sim.recording() if r.get("target") == "/api/auth/login"]
        check(len(logins) == 4, f"{len(logins)} login requests recorded")
        rec = logins[2]
        names = [h[0] for h in rec["headers"]]
        sent = [n for n, _ in LOGIN_HEADERS]
        check([n for n in names if n in sent] == sent, f"header order {names}")
        check(names.index("Host") == 0, f"Host not first: {names}")
        check(rec["body"] == '{"password":"demo-password","username":"demo"}', rec["body"])
        check(rec["method"] == "POST" and rec["status"] == 200, str(rec))
        cookies = [v for n, v in rec["headers"] if n == "Cookie"]
        check(cookies == ["DXT_ROUTE=web-1"], f"recorded cookies {cookies}")
        check(sim.served_recording() == sim.recording(), "file and control endpoint differ")


def case_push_channel():
    with Sim() as sim:
        sim.login()
        session = sim.cookie("DXSESSION")

        async def run():
            async with connect(sim, f"DXSESSION={session}; DXT_ROUTE=web-1") as ws:
                frames = await read_frames(ws, 1 + len(SNAPSHOT_TYPES))
                first = pieces(frames[0])
                check(len(first) == 1 and UUID_RE.match(first[0]), f"tracking frame {frames[0]!r}")
                envs = [e for f in frames[1:] for e in envelopes(f)]
                check([e["type"] for e in envs] == SNAPSHOT_TYPES, f"{[e['type'] for e in envs]}")
                accounts = envs[0]["body"]
                check(accounts["currentAccount"]["id"] == "D-10042", str(accounts))
                check(accounts["currentAccount"]["paperMoney"] is True, str(accounts))
                check([a["id"] for a in accounts["availableAccounts"]] == ["D-10042", 20077],
                      str(accounts))
                check(envs[1]["body"]["allMetrics"]["equity"] == 101234.5, str(envs[1]))
                check(len(envs[2]["body"]) == 3 and len(envs[3]["body"]) == 2, "positions/orders")
                check(all(e["accountId"] == "D-10042" for e in envs[1:4]), "accountId of data")
                first_quotes = {q["symbol"]: q for q in envs[5]["body"]}

                # Quotes keep moving: within a few ticks some bid differs from the snapshot.
                moved = False
                deadline = time.monotonic() + 6
                while not moved and time.monotonic() < deadline:
                    for env in envelopes(await asyncio.wait_for(ws.recv(), 3)):
                        if env["type"] != "QUOTE":
                            continue
                        for q in env["body"]:
                            check(q["bid"] < q["ask"], f"crossed quote {q}")
                            moved = moved or q["bid"] != first_quotes[q["symbol"]]["bid"]
                check(moved, "quotes did not move")

                # Switching the account pushes the switch and the new account's data.
                token = ("X-CSRF-Token", "5f0c3e1a-demo-csrf-token")
                status, _, _ = await asyncio.to_thread(
                    sim.curl, "/api/accounts/switch?accountId=20077", "-X", "POST",
                    headers=[token])
                check(status == 200, f"switch answered {status}")
                seen = []
                deadline = time.monotonic() + 5
                while "ORDERS" not in [e["type"] for e in seen]:
                    check(time.monotonic() < deadline, f"switch frames missing: {seen}")
                    seen += [e for e in envelopes(await asyncio.wait_for(ws.recv(), 5))
                             if e["type"] not in ("QUOTE", "TRADE")]
                check([e["type"] for e in seen] ==
                      ["ACCOUNT_SWITCHED", "ACCOUNT_METRICS", "POSITIONS", "ORDERS"], str(seen))
                check(seen[0]["body"] == {"accountId": "20077"}, str(seen[0]))
                check(seen[1]["accountId"] == 20077, str(seen[1]))

            # A new channel after the switch starts from the new current account.
            async with connect(sim, f"DXSESSION={session}") as ws:
                frames = await read_frames(ws, 2)
                env = envelopes(frames[1])[0]
                check(env["body"]["currentAccount"]["id"] == 20077, str(env))
                await ws.close()

        asyncio.run(run())
        rec = sim.served_recording()
        upgrades = [r for r in rec if r["event"] == "ws_upgrade"]
        closes = [r for r in rec if r["event"] == "ws_close"]
        check(len(upgrades) == 2 and all(u["status"] == 101 for u in upgrades), str(upgrades))
        check(upgrades[0]["target"] == "/client/connector?" + ATMOSPHERE_QUERY, upgrades[0]["target"])
        check(["Cookie", f"DXSESSION={session}; DXT_ROUTE=web-1"] in upgrades[0]["headers"],
              str(upgrades[0]["headers"]))
        check(len(closes) == 2 and all(c["by"] == "client" and c["code"] == 1000 for c in closes),
              str(closes))


def case_push_rejects():
    with Sim() as sim:
        sim.login()
        good = f"DXSESSION={sim.cookie('DXSESSION')}"
        cases = [  # name, cookie, query, status
            ("no cookie", None, ATMOSPHERE_QUERY, 401),
            ("cookie not issued", "DXSESSION=0123456789abcdef", ATMOSPHERE_QUERY, 401),
            ("session under another name", "OTHER=" + good.split("=")[1], ATMOSPHERE_QUERY, 401),
            ("no Atmosphere query", good, "", 400),
            ("long-polling transport", good, ATMOSPHERE_QUERY.replace("websocket", "long-polling"),
             400),
        ]

        async def run():
            for name, cookie, query, status in cases:
                try:
                    async with connect(sim, cookie, query):
                        raise CheckFailed(f"{name}: upgrade accepted")
                except websockets.InvalidStatusCode as e:
                    check(e.status_code == status, f"{name}: status {e.status_code}, not {status}")

        asyncio.run(run())
        statuses = [r["status"] for r in sim.recording() if r["event"] == "ws_upgrade"]
        check(statuses == [c[3] for c in cases], f"recorded statuses {statuses}")


def case_tls():
    ca = os.path.join(tempfile.mkdtemp(dir=WORK), "ca.pem")
    with Sim(args=["--tls", "--ca-out", ca]) as sim:
        check(sim.url.startswith("https://127.0.0.1:"), sim.url)
        status, _, err = sim.curl("/")
        check(status is None and b"certificate" in err, f"untrusted CA accepted: {err!r}")
        port = sim.url.rsplit(":", 1)[1]
        for base in (sim.url, f"https://localhost:{port}"):
            status, _, body = sim.curl("/", "--resolve", f"localhost:{port}:127.0.0.1",
                                       cacert=ca, base=base)
            check(status == 200 and b'name="csrf"' in body, f"https page via {base}: {status}")
        status, reply = sim.login(cacert=ca)
        check(status == 200 and reply["loginInfoTO"]["successful"] is True, str(reply))
        ctx = ssl.create_default_context(cafile=ca)

        async def run():
            async with connect(sim, f"DXSESSION={sim.cookie('DXSESSION')}", ssl_ctx=ctx) as ws:
                frames = await read_frames(ws, 2)
                check(envelopes(frames[1])[0]["type"] == "ACCOUNTS", frames[1][:80])

        asyncio.run(run())


FAULT_BASE = """
[[users]]
username = "u"
password = "p"
[[accounts]]
id = 1
paper = true
metrics = { equity = 1.0 }
"""


def case_http_faults():
    scenario = FAULT_BASE + """
[[routes]]
method = "GET"
path = "/"
status = 503
body = "maintenance"
content_type = "text/plain"
times = 1
[[routes]]
path = "/api/auth/login"
status = 500
times = 1
[[routes]]
path = "/old"
status = 302
location = "/"
[[routes]]
path = "/slow"
status = 204
delay_ms = 300
[[routes]]
path = "/hang"
silent = true
[[routes]]
path = "/drop"
drop = true
"""
    with Sim(scenario_text=scenario) as sim:
        cases = [  # path, extra curl args, expected status (None: transport failure)
            ("/", [], 503),
            ("/", [], 200),
            ("/old", ["-L"], 200),
            ("/old", [], 302),
            ("/drop", [], None),
            ("/hang", ["--max-time", "1"], None),
        ]
        for path, args, expected in cases:
            status, _, _ = sim.curl(path, *args)
            check(status == expected, f"{path} {args}: {status}, not {expected}")
        start = time.monotonic()
        status, _, _ = sim.curl("/slow")
        check(status == 204 and time.monotonic() - start >= 0.3, "delayed route")
        status, _ = sim.login("u", "p")
        check(status == 500, f"first login answered {status}")
        status, reply = sim.login("u", "p")
        check(status == 200 and reply["loginInfoTO"]["successful"] is True, "second login")
        faults = [r.get("fault") for r in sim.recording() if r.get("target") in ("/hang", "/drop")]
        check(faults == ["drop", "silent"], f"recorded faults {faults}")

    with Sim(scenario_text=FAULT_BASE + "[login]\nreject = true\n") as sim:
        status, reply = sim.login("u", "p")
        check(status == 200 and reply["loginInfoTO"]["successful"] is False, str(reply))


def case_push_faults():
    cases = [
        # name, [push] table, what the client sees
        ("close during snapshot", "close_after = 2", "close"),
        ("drop during snapshot", "close_after = 1\nclose_abrupt = true", "drop"),
        ("garbage and oversized pieces",
         '[[push.inject]]\nafter = 1\ntext = "}{ not json"\n'
         '[[push.inject]]\nafter = 1\nsize = 2000000', "inject"),
        ("silent", "silent = true", "silent"),
        ("batched snapshot", "batch = true\ntracking_id = \"0123abcd-0000-4000-8000-00000000ffff\"",
         "batch"),
        ("delayed positions", "[push.delay_ms]\nPOSITIONS = 400", "delay"),
    ]
    for name, push, expect in cases:
        scenario = FAULT_BASE + "[quotes]\ninterval_ms = 0\n[push]\n" + push + "\n"
        with Sim(scenario_text=scenario) as sim:
            sim.login("u", "p")
            cookie = f"DXSESSION={sim.cookie('DXSESSION')}"

            async def run():
                async with connect(sim, cookie) as ws:
                    if expect == "silent":
                        try:
                            await asyncio.wait_for(ws.recv(), 1.0)
                            raise CheckFailed("silent channel pushed a frame")
                        except asyncio.TimeoutError:
                            return
                    if expect == "batch":
                        frames = await read_frames(ws, 2)
                        check(frames[0] == "36|0123abcd-0000-4000-8000-00000000ffff|", frames[0])
                        types = [e["type"] for e in envelopes(frames[1])]
                        check(types == ["ACCOUNTS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS"],
                              str(types))
                        return
                    if expect == "delay":
                        start = time.monotonic()
                        frames = await read_frames(ws, 4)
                        check(time.monotonic() - start >= 0.3, "POSITIONS not delayed")
                        check(envelopes(frames[3])[0]["type"] == "POSITIONS", frames[3][:60])
                        return
                    if expect == "inject":
                        frames = await read_frames(ws, 5)
                        check(frames[2] == "}{ not json", f"garbage frame {frames[2][:40]!r}")
                        check(len(frames[3]) == 2000000 and set(frames[3]) == {"x"}, "oversized")
                        check(envelopes(frames[4])[0]["type"] == "ACCOUNT_METRICS", frames[4][:60])
                        return
                    got, closed = [], None
                    try:
                        while len(got) < 10:
                            got.append(await asyncio.wait_for(ws.recv(), 3))
                    except websockets.ConnectionClosed as e:
                        closed = e
                    check(closed is not None, f"channel stayed open after {len(got)} frames")
                    if expect == "close":
                        check(len(got) == 3 and closed.rcvd is not None and closed.rcvd.code == 1000,
                              f"{len(got)} frames, then {closed!r}")
                    else:
                        check(len(got) == 2 and closed.rcvd is None, f"{len(got)} frames, {closed!r}")

            try:
                asyncio.run(run())
            except CheckFailed as e:
                raise CheckFailed(f"{name}: {e}")


def case_misbehaviour():
    with Sim() as sim:
        host, port = "127.0.0.1", int(sim.url.rsplit(":", 1)[1])

        def exchange(data, read=True):
            s = socket.create_connection((host, port), timeout=5)
            out = b""
            try:
                s.sendall(data)
                while read:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    out += chunk
            except (ConnectionResetError, BrokenPipeError, socket.timeout):
                pass
            finally:
                s.close()
            return out

        sim.login()
        cookie = f"DXSESSION={sim.cookie('DXSESSION')}"

        upgrade = ("GET /client/connector?" + ATMOSPHERE_QUERY + " HTTP/1.1\r\nHost: x\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n")
        cases = [  # name, bytes sent, expected start of the answer (None: do not read)
            ("garbage", b"\x16\x03\x01\x02\x00garbage\r\n\r\n", b"HTTP/1.1 400"),
            ("oversized header", b"GET / HTTP/1.1\r\nX: " + b"a" * 40000 + b"\r\n\r\n",
             b"HTTP/1.1 400"),
            ("upgrade without session", (upgrade + "\r\n").encode(), b"HTTP/1.1 401"),
            ("upgrade without key", (upgrade + f"Cookie: {cookie}\r\n\r\n").encode(),
             b"HTTP/1.1 400"),
            ("half a request", b"POST /api/auth/login HTTP/1.1\r\nContent-Length: 100\r\n\r\n{",
             None),
            ("bare close", b"", None),
        ]
        for name, data, expected in cases:
            answer = exchange(data, read=expected is not None)
            if expected is not None:
                check(answer.startswith(expected), f"{name}: answered {answer[:40]!r}")

        # A channel that sends garbage frames and vanishes mid-frame.

        async def rude():
            ws = await connect(sim, cookie)
            await ws.send("garbage from the client")
            await ws.send(b"\x00\xff binary")
            ws.transport.write(b"\x81\xfe\x01\x00")  # a frame header announcing 256 bytes
            ws.transport.abort()

        asyncio.run(rude())

        # Many clients at once, then the server must still answer normally.
        async def crowd():
            async def one():
                async with connect(sim, cookie) as ws:
                    await read_frames(ws, 2)
            await asyncio.wait_for(asyncio.gather(*[one() for _ in range(40)]), 30)

        asyncio.run(crowd())
        status, _, body = sim.curl("/__sim/health")
        check(status == 200 and json.loads(body)["ok"] is True, f"health after abuse: {status}")
        check(sim.proc.poll() is None, "velk-sim exited")
        rec = sim.recording()
        check(any(r["event"] == "ws_message" and r["text"] == "garbage from the client" for r in rec),
              "client text frame not recorded")
        check(sum(r["event"] == "bad_request" for r in rec) >= 2, "bad requests not recorded")


def case_scenarios():
    base = tempfile.mkdtemp(dir=WORK)
    with open(os.path.join(base, "mine.toml"), "w") as f:
        f.write('csrf_token = "tok-1"\n' + FAULT_BASE)
    cases = [  # name, args, env additions, exit status, stderr text
        ("no scenario", [], {}, 2, "--scenario is required"),
        ("unknown name", ["--scenario", "no-such"], {}, 1, "scenario 'no-such' not found"),
        ("unknown key", ["--scenario", os.path.join(base, "bad.toml")], {}, 1, "unknown key 'pasword'"),
        ("bad TOML", ["--scenario", os.path.join(base, "broken.toml")], {}, 1, "line 1"),
        ("port in use", ["--scenario", "demo", "--port", "{busy}"], {}, 1, "cannot listen"),
    ]
    with open(os.path.join(base, "bad.toml"), "w") as f:
        f.write('[[users]]\nusername = "u"\npasword = "p"\n')
    with open(os.path.join(base, "broken.toml"), "w") as f:
        f.write("[[users]\n")
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    try:
        for name, args, env, code, text in cases:
            args = [a.replace("{busy}", str(busy.getsockname()[1])) for a in args]
            out = subprocess.run([SIM, *args], capture_output=True, timeout=20,
                                 env={**os.environ, **env})
            check(out.returncode == code, f"{name}: exit {out.returncode}, not {code}")
            check(text in out.stderr.decode(), f"{name}: stderr {out.stderr.decode()!r}")
    finally:
        busy.close()

    # A scenario by name from $VELK_SIM_SCENARIOS and from --scenario-dir; its own CSRF token.
    for args, env in ([[], {"VELK_SIM_SCENARIOS": base}], [["--scenario-dir", base], {}]):
        with Sim("mine", args=args, env={**os.environ, **env}) as sim:
            _, _, page = sim.curl("/")
            check(b'content="tok-1"' in page, f"scenario by name with {args or env}")
    # The built-in demo works from a directory without any scenario files, with a ready file.
    ready = os.path.join(base, "ready.txt")
    with Sim("demo", args=["--ready-file", ready]) as sim:
        with open(ready) as f:
            check(f.read().strip() == sim.url, "ready file content")


def case_load():
    scenario = FAULT_BASE + """
[quotes]
per_second = 500
[[quotes.symbols]]
symbol = "AAA"
bid = 10.0
ask = 10.02
"""
    with Sim(scenario_text=scenario, args=["--quotes-per-second", "2000"]) as sim:
        sim.login("u", "p")

        async def run():
            async with connect(sim, f"DXSESSION={sim.cookie('DXSESSION')}") as ws:
                await read_frames(ws, 1 + 5)  # tracking frame and the snapshot
                frames = await read_frames(ws, 200, timeout=10)
                for f in frames:
                    envs = envelopes(f)
                    check(len(envs) == 1 and envs[0]["type"] == "QUOTE", f[:60])
                    check(envs[0]["body"][0]["symbol"] == "AAA", f[:60])

        asyncio.run(run())


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    global SIM, WORK
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("cases", nargs="+")
    args = parser.parse_args()
    SIM = os.path.abspath(args.sim)
    names = list(CASES) if args.cases == ["all"] else args.cases
    failed = 0
    with tempfile.TemporaryDirectory(prefix="velk-sim-check.") as work:
        WORK = work
        for name in names:
            start = time.monotonic()
            try:
                CASES[name]()
                print(f"ok   {name} ({time.monotonic() - start:.1f}s)")
            except Exception as e:  # report every failure, then go on with the next case
                failed += 1
                print(f"FAIL {name}: {type(e).__name__}: {e}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
