"""Reads a report of gpusampler-watch from standard input with its format's
own reader, as a user's script would: csv through the csv module, jsonl
through json. Exits 1, naming what is wrong, unless it holds a header (csv,
table) and one Success row or object per device and interval.

    read_report.py FORMAT INTERVALS DEVICES
"""
import csv
import io
import json
import re
import sys

COLUMNS = ["time", "interval", "seconds", "device", "bus_id", "status",
           "gpu_status", "gpu_samples", "gpu_mean", "gpu_busy", "gpu_max",
           "decoder_status", "decoder_samples", "decoder_mean", "decoder_busy",
           "decoder_max", "memory_status", "memory_used_percent"]
TABLE_HEADER = ["time_utc", "device", "gpu_n", "gpu_mean", "gpu_busy",
                "gpu_max", "dec_n", "dec_mean", "dec_busy", "dec_max",
                "memory_%", "status"]


def fail(why):
    sys.exit("not a report: " + why)


def rows_of(form, text):
    if form == "csv":
        reader = csv.DictReader(io.StringIO(text, newline=""), strict=True)
        if reader.fieldnames != COLUMNS:
            fail("csv header %r" % (reader.fieldnames,))
        return list(reader)
    if form == "jsonl":
        rows = []
        for line in text.splitlines():
            row = json.loads(line)
            if not isinstance(row, dict) or sorted(row) != sorted(COLUMNS):
                fail("jsonl object %r" % (line,))
            rows.append(row)
        return rows
    if form == "table":
        lines = text.splitlines()
        if not lines or lines[0].split() != TABLE_HEADER:
            fail("table header %r" % (lines[:1],))
        rows = []
        for line in lines[1:]:
            cells = line.split()
            if len(cells) != len(TABLE_HEADER) or not re.fullmatch(
                    r"\d\d:\d\d:\d\d\.\d\d\d", cells[0]):
                fail("table row %r" % (line,))
            rows.append(dict(zip(TABLE_HEADER, cells)))
        return rows
    fail("unknown format " + form)


def main():
    form, intervals, devices = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rows = rows_of(form, sys.stdin.read())
    if len(rows) != intervals * devices:
        fail("%d rows, expected %d" % (len(rows), intervals * devices))
    for row in rows:
        if row["status"] != "Success":
            fail("row %r" % (row,))


main()
