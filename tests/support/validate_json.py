#!/usr/bin/env python3
"""Checks velk-cli --json output against docs/velk-1.schema.json.

Usage: validate_json.py SCHEMA FILE
Each non-empty line of FILE must be one JSON document valid against the schema. Prints one
line per problem and exits 1 when there is any; exits 0 otherwise.
"""
import json
import sys

import jsonschema


def main() -> int:
    schema_path, doc_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    # Debian 12's jsonschema (4.10) joins a relative "$id" such as "velk/1" onto itself while
    # resolving "#/$defs/..." references and then fails; the same schema under an absolute id
    # resolves alike everywhere.
    schema["$id"] = "urn:velk-schema:" + schema.get("$id", "")
    validator = jsonschema.Draft202012Validator(schema)
    problems = []
    with open(doc_path, encoding="utf-8") as f:
        lines = [line for line in f.read().split("\n") if line.strip()]
    if not lines:
        problems.append("no JSON document on standard output")
    for number, line in enumerate(lines, 1):
        try:
            doc = json.loads(line)
        except json.JSONDecodeError as e:
            problems.append(f"line {number}: not JSON: {e}")
            continue
        if not isinstance(doc, dict) or next(iter(doc), None) != "schema":
            problems.append(f"line {number}: \"schema\" is not the first key")
        for error in validator.iter_errors(doc):
            where = "/".join(str(p) for p in error.absolute_path)
            problems.append(f"line {number}: {where}: {error.message[:300]}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
