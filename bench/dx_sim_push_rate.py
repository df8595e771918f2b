#!/usr/bin/python3
"""How fast velk-sim's load mode pushes QUOTE frames: for each asked rate, one websockets
client logs in and counts the frames it receives in a fixed window; prints the delivered
rate, the ratio to the asked rate and the simulator's peak resident memory.

usage: dx_sim_push_rate.py --sim build/release/sim/velk-sim [--seconds 3] [RATE...]
"""
import argparse
import asyncio
import json
import os
import subprocess
import tempfile
import time

import websockets

SCENARIO = """
[[users]]
username = "u"
password = "p"
[[accounts]]
id = 1
paper = true
[quotes]
interval_ms = 0
[[quotes.symbols]]
symbol = "AAA"
bid = 10.0
ask = 10.02
"""
QUERY = "X-Atmosphere-tracking-id=0&X-Atmosphere-Transport=websocket"


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


async def count_frames(ws_url, cookie, seconds):
    async with websockets.connect(f"{ws_url}/client/connector?{QUERY}",
                                  extra_headers={"Cookie": cookie}, max_size=None) as ws:
        for _ in range(5):  # tracking frame and snapshot
            await asyncio.wait_for(ws.recv(), 5)
        frames, start = 0, time.monotonic()
        end = start + seconds
        while time.monotonic() < end:
            try:
                await asyncio.wait_for(ws.recv(), max(0.01, end - time.monotonic()))
                frames += 1
            except asyncio.TimeoutError:
                break
        return frames / (time.monotonic() - start)


def run(sim, rate, seconds, work):
    scenario = os.path.join(work, "load.toml")
    with open(scenario, "w") as f:
        f.write(SCENARIO)
    proc = subprocess.Popen([sim, "--scenario", scenario, "--quotes-per-second", str(rate)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        url = proc.stdout.readline().decode().strip()
        jar = os.path.join(work, "jar")
        subprocess.run(["curl", "-s", "-c", jar, "-o", "/dev/null", "-d",
                        json.dumps({"username": "u", "password": "p"}),
                        url + "/api/auth/login"], check=True, timeout=10)
        with open(jar) as f:
            session = [l.split("\t")[6].strip() for l in f if "\tDXSESSION\t" in l][0]
        got = asyncio.run(count_frames(url.replace("http", "ws", 1), f"DXSESSION={session}",
                                       seconds))
        return got, peak_rss_kib(proc.pid)
    finally:
        proc.terminate()
        proc.wait(5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("rates", nargs="*", type=int, default=[1000, 10000, 50000])
    args = parser.parse_args()
    print(f"{'asked/s':>10} {'delivered/s':>12} {'ratio':>6} {'peak RSS KiB':>13}")
    with tempfile.TemporaryDirectory() as work:
        for rate in args.rates:
            got, rss = run(os.path.abspath(args.sim), rate, args.seconds, work)
            print(f"{rate:>10} {got:>12.0f} {got / rate:>6.2f} {rss:>13}")


if __name__ == "__main__":
    main()
