"""Text from the driver is data: a driver whose bus id, name, UUID and
version hold quotes, commas, backslashes, newlines, an escape sequence and
bytes that are not UTF-8 (tests/fakes/hostile_driver_text.c) cannot add a
row, split a record, break a parser or reach the terminal raw. The figures
come from the stand-in library; the texts from the hostile driver."""
import csv
import io
import json
import re
import subprocess

from prom_support import Exposition, lint
from watch_fixture import CONFIG, CSV_COLUMNS, WatchTest, case, linux_only

# The stand-in's texts, as bytes.
BUS_IDS = [b'0000:01:00.0",\n{"x":1}\\\x1b\xff', b"0000:02:00.0"]
NAMES = [b'GPU "zero", \\n\\\n\x1b[31mred\x7f\xc3\xa9\xfe', b"GPU one"]
UUIDS = [b'GPU-\x07"0",\r\n\\\xc0\xaf', b"GPU-00000000-0000-0000-0000-000000000001"]
VERSION = b'535."1"\n\\\x1b]0;title\x07\xff'

INTERVALS = 2
# A control character other than the line's end, raw.
CONTROL = re.compile(r"[\x00-\x09\x0b-\x1f\x7f\x80-\x9f]")


def prometheus_pattern(text):
    """What a label value may read for `text`: each printable ASCII
    character and newline as it is, each other byte as at most one
    printable character (shown, or replaced)."""
    pattern = ""
    for byte in text:
        if byte == 0x0A or 0x20 <= byte < 0x7F:
            pattern += re.escape(chr(byte))
        else:
            pattern += r"[^\x00-\x1f\x7f]?"
    return re.compile(pattern)


def label_value(escaped):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1),
                  escaped)


class DriverText(WatchTest):

    def report(self, form, intervals=INTERVALS, settings=None):
        """The tool's standard output in `form` for `intervals` of devices
        0 and 1, as bytes: the fixture's text would hide bad UTF-8."""
        command = self.command(["--library", CONFIG["fake_library"],
                                "--devices", "0,1", "--count", str(intervals),
                                "--interval", "0.1", "--format", form])
        env = self.environment(dict(settings or {}, LD_LIBRARY_PATH=CONFIG[
            "hostile_driver_dir"]))
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, check=False)
        if done.returncode != 0:
            self.fail("%s failed (%d): %r" % (" ".join(command),
                                              done.returncode, done.stderr))
        return done.stdout

    def expect_clean(self, form, data):
        """Valid UTF-8, no control character but the line ends."""
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as error:
            self.fail("%s is not UTF-8: %s" % (form, error))
        found = CONTROL.search(text)
        self.assertIsNone(found, "%s holds %r" % (form, found and found.group()))
        return text

    @case(platforms=linux_only)
    def test_csv_keeps_its_rows(self):
        text = self.expect_clean("csv", self.report("csv"))
        rows = list(csv.reader(io.StringIO(text, newline="")))
        self.assertEqual(rows[0], CSV_COLUMNS)
        self.assertEqual(len(rows), 1 + 2 * INTERVALS, rows)
        for row in rows[1:]:
            self.assertEqual(len(row), len(CSV_COLUMNS), row)
            fields = dict(zip(CSV_COLUMNS, row))
            self.assertEqual(fields["status"], "Success", row)
            self.assertEqual(fields["bus_id"],
                             [r'0000:01:00.0",\n{"x":1}\\x1b\xff',
                              "0000:02:00.0"][int(fields["device"])])

    @case(platforms=linux_only)
    def test_jsonl_keeps_its_records(self):
        text = self.expect_clean("jsonl", self.report("jsonl"))
        lines = text.splitlines()
        self.assertEqual(len(lines), 2 * INTERVALS, lines)
        for line in lines:
            record = json.loads(line)
            self.assertEqual(record["status"], "Success", record)
            # The text itself, a byte that is not UTF-8 as U+FFFD.
            self.assertEqual(record["bus_id"], BUS_IDS[record["device"]].decode(
                "utf-8", "replace"))

    @case(platforms=linux_only)
    def test_table_shows_no_control_characters(self):
        text = self.expect_clean("table", self.report("table"))
        self.assertEqual(len(text.splitlines()), 1 + 2 * INTERVALS, text)

    @case(platforms=linux_only)
    def test_prometheus_labels_hold_the_texts(self):
        text = self.expect_clean("prometheus", self.report("prometheus", 1))
        self.assertEqual(lint(self.need("promtool", "prometheus"), text), "")
        exposition = Exposition(text)
        (labels, _), = exposition.values("gpusampler_driver_info").items()
        self.assertRegex(label_value(dict(labels)["version"]),
                         prometheus_pattern(VERSION))
        identities = exposition.values("gpusampler_device_info")
        self.assertEqual(len(identities), 2, identities)
        for labels in identities:
            have = {k: label_value(v) for k, v in labels}
            device = int(have["cuda_device"])
            for name, texts in (("pci_bus_id", BUS_IDS), ("name", NAMES),
                                ("uuid", UUIDS)):
                self.assertTrue(prometheus_pattern(texts[device]).fullmatch(
                    have[name]), (name, have[name]))

    @case(platforms=linux_only)
    def test_a_refused_version_leaves_driver_info_empty(self):
        # The series stays, so that a query for it never finds nothing.
        text = self.report("prometheus", 1, {"HOSTILE_DRIVER_NO_VERSION": "1"})
        exposition = Exposition(text.decode("utf-8"))
        self.assertEqual(exposition.value("gpusampler_driver_info", version=""),
                         1)
