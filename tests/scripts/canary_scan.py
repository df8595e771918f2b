#!/usr/bin/env python3
"""Fails when a canary string appears in anything the end-to-end tests kept.

usage: canary_scan.py DIR STRING...

Every file under DIR is read as bytes and searched for each STRING. One entry is allowed to
carry them: the simulator's record of the login request (a JSON line of a .jsonl recording
with event "request", method POST and path /api/auth/login), whose body is the login itself.
"""
import json
import os
import sys


def is_login_request(line):
    try:
        entry = json.loads(line)
    except ValueError:
        return False
    if not isinstance(entry, dict):
        return False
    target = entry.get("target")
    return (entry.get("event") == "request" and entry.get("method") == "POST"
            and isinstance(target, str) and target.split("?", 1)[0] == "/api/auth/login")


def findings(path, secrets):
    with open(path, "rb") as f:
        data = f.read()
    if not any(s in data for s in secrets):
        return []
    found = []
    recording = path.endswith(".jsonl")
    for number, line in enumerate(data.split(b"\n"), start=1):
        hits = [s for s in secrets if s in line]
        if not hits:
            continue
        if recording and is_login_request(line.decode("utf-8", "replace")):
            continue
        for s in hits:
            found.append(f"{path}:{number}: {s.decode()}")
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = argv[1]
    secrets = [s.encode() for s in argv[2:] if s]
    if not os.path.isdir(root):
        print(f"canary directory {root} does not exist", file=sys.stderr)
        return 2
    found = []
    files = 0
    for directory, _, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(directory, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            files += 1
            found.extend(findings(path, secrets))
    for line in found:
        print(line)
    print(f"{files} files scanned, {len(found)} findings", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
