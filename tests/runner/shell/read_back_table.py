#!/usr/bin/env python3
"""Reads a results table with Python's csv module and checks every row against the .azk
results file beside it, which this script reads on its own: the subject blocks, their
subject number, date, machine, refresh and ID, and each item line's number, RT and COT."""
import csv
import re
import sys

table_path, azk_path = sys.argv[1], sys.argv[2]
with open(table_path, newline="", encoding="utf-8") as f:
    rows = list(csv.DictReader(f))

blocks = []
with open(azk_path, encoding="utf-8", newline="") as f:
    text = f.read()
assert "\r\n" in text and "\n" not in text.replace("\r\n", ""), "the results file's lines end in CR LF"
for line in text.split("\r\n"):
    m = re.match(r"Subject (\d+), (\d\d)/(\d\d)/(\d{4}) (\d\d:\d\d:\d\d) on (.*), refresh ([\d.]+)ms(?:, ID (.*))?$", line)
    if m:
        blocks.append({"subject": m[1], "date_time": f"{m[4]}-{m[2]}-{m[3]} {m[5]}", "machine": m[6],
                       "refresh_ms": m[7], "subject_id": m[8] or "", "items": []})
        continue
    m = re.match(r"^\s+(\d+)\s+(-?[\d.]+)(?:\s+(-?[\d.]+))?$", line)
    if m and blocks:
        blocks[-1]["items"].append((m[1], m[2], m[3] or ""))

expected = [(b, n, item) for b in blocks for n, item in enumerate(b["items"], 1)]
assert len(rows) == len(expected), f"{len(rows)} rows, {len(expected)} item lines"
for row, (block, trial, (item, rt, cot)) in zip(rows, expected):
    for key in ("subject", "date_time", "machine", "refresh_ms", "subject_id"):
        assert row[key] == block[key], (key, row[key], block[key])
    assert (row["item"], row["trial"], row["rt"], row["cot"]) == (item, str(trial), rt, cot), (row, item, rt, cot)
    assert row["correct"] == ("1" if float(rt) > 0 else "" if row["timed_out"] == "1" else "0"), row
    assert row["display_time_source"] == "simulated", row
print(f"{len(rows)} rows read back")
