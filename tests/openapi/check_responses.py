#!/usr/bin/env python3
"""Checks the answers the end-to-end tests received against the OpenAPI
description: each exchange's status must be described for its call, its
content type must be one the description names, and its body must validate
against that schema. Every described call must have been seen answering 200.

usage: check_responses.py openapi.json exchanges.jsonl
"""
import json
import sys

import jsonschema


def main():
    doc = json.load(open(sys.argv[1]))
    exchanges = [json.loads(line) for line in open(sys.argv[2]) if line.strip()]
    resolver = jsonschema.RefResolver.from_schema(doc)
    failures, checked, seen_ok = [], 0, set()

    def resolve(obj):
        while "$ref" in obj:
            obj = resolver.resolve(obj["$ref"])[1]
        return obj

    for ex in exchanges:
        item = doc["paths"].get(ex["path"])
        op = item.get(ex["method"].lower()) if item else None
        if op is None:
            continue  # unrouted paths and other methods: the router's own answers
        where = f'{ex["method"]} {ex["path"]} -> {ex["status"]}'
        resp = op["responses"].get(str(ex["status"]))
        if resp is None:
            failures.append(f"{where}: status not described")
            continue
        content = resolve(resp).get("content", {})
        media = content.get(ex["contentType"])
        if media is None:
            failures.append(f'{where}: content type {ex["contentType"]!r} not described ({list(content)})')
            continue
        body = ex["body"]
        if ex["contentType"].startswith("application/json"):
            try:
                body = json.loads(body)
            except ValueError as e:
                failures.append(f"{where}: not JSON: {e}")
                continue
        validator = jsonschema.Draft202012Validator(media["schema"], resolver=resolver)
        errors = sorted(validator.iter_errors(body), key=lambda e: list(e.path))
        for e in errors[:3]:
            failures.append(f"{where}: {'/'.join(map(str, e.path))}: {e.message} in {ex['body'][:300]}")
        checked += 1
        if ex["status"] == 200 and not errors:
            seen_ok.add(ex["path"])

    for path in doc["paths"]:
        if path not in seen_ok:
            failures.append(f"{path}: no 200 answer was checked")
    for f in failures:
        print("FAIL", f)
    print(f"{checked} answers checked against {sys.argv[1]}, {len(failures)} failures")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
