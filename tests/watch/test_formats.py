"""The reports of each format, and how the library's figures, faults and
lines show in them."""
import json
import os
import re
import subprocess

from prom_support import Exposition
from watch_fixture import (CONFIG, CSV_COLUMNS, CSV_HEADER, FAKE_DECODER,
                           FAKE_FIGURES,
                           FAKE_MEMORY, HERE, ISO_TIME, TABLE_HEADER,
                           TABLE_TIME, WatchTest, case, linux_only)


class Formats(WatchTest):

    @case()
    def test_csv(self):
        run = self.run_watch("--simulate", "--count", "3", "--interval", "0.2",
                             "--format", "csv")
        self.expect_success(run)
        self.expect_count(run, "out", 7, "a header and six rows")
        if run.out_lines[0] != CSV_HEADER:
            self.fail_run(run, "csv header")
        rows = self.check_csv_rows(run, 3, [0, 1])
        if rows.status(0) != ["Success"] * 3 or rows.status(1) != ["Success"] * 3:
            self.fail_run(run, "every row of the simulated machine succeeds")
        # Each device its own bus id, as the CUDA driver gives it.
        bus_0, bus_1 = rows.field("bus_id", 0)[0], rows.field("bus_id", 1)[0]
        if (not re.fullmatch(r"[0-9a-f]+:[0-9a-f]+:[0-9a-f]+\.[0-9a-f]", bus_0)
                or bus_0 == bus_1):
            self.fail_run(run, "distinct bus ids")
        self.expect_count(run, "err", 0, "nothing on stderr")

    @case()
    def test_jsonl(self):
        run = self.run_watch("--simulate", "--count", "2", "--interval", "0.2",
                             "--format", "jsonl")
        self.expect_success(run)
        self.expect_count(run, "out", 4, "one object a device and interval")
        expected_order = [(1, 0), (1, 1), (2, 0), (2, 1)]
        for index, line in enumerate(run.out_lines):
            try:
                row = json.loads(line)
            except ValueError:
                self.fail_run(run, "not a JSON object: %s" % line)
            for member in ("time interval seconds device bus_id status "
                           "gpu_status gpu_samples gpu_mean gpu_max "
                           "decoder_status decoder_samples decoder_mean "
                           "decoder_max memory_status "
                           "memory_used_percent").split():
                if member not in row:
                    self.fail_run(run, "no member %s: %s" % (member, line))
            if ((row["interval"], row["device"]) != expected_order[index] or
                    row["status"] != "Success"):
                self.fail_run(run, "object %d: %s" % (index + 1, line))
            if (not re.fullmatch(ISO_TIME, row["time"]) or
                    not row["seconds"] > 0):
                self.fail_run(run, "time of object %d: %s" % (index + 1, line))
            if (not isinstance(row["gpu_samples"], int) or
                    not 0 < row["memory_used_percent"] <= 100):
                self.fail_run(run, "figures of object %d: %s" % (index + 1, line))
            if not (row["decoder_mean"] is None or
                    isinstance(row["decoder_mean"], (int, float))):
                self.fail_run(run, "decoder mean of object %d: %s"
                              % (index + 1, line))

    @case()
    def test_jsonl_failed_figures(self):
        # A figure that failed has its status and null values; the objects
        # stay valid JSON whatever fails (the stand-in library fails the
        # memory figure of devices 0 and 1, the GPU figure of 0 and 2).
        run = self.run_fake("mixed_failures", "--devices", "0,1,2", "--count", "1",
                            "--interval", "2", "--format", "jsonl")
        self.expect_success(run)
        self.expect_count(run, "out", 3, "one object a device")
        failed = set()
        for line in run.out_lines:
            try:
                row = json.loads(line)
            except ValueError:
                self.fail_run(run, "not a JSON object: %s" % line)
            for figure, values in (("gpu", ("samples", "mean", "max")),
                                   ("decoder", ("samples", "mean", "max")),
                                   ("memory", ("used_percent",))):
                if row[figure + "_status"] == "Success":
                    continue
                failed.add((row["device"], figure))
                for value in values:
                    if row["%s_%s" % (figure, value)] is not None:
                        self.fail_run(run, "device %d: a failed %s figure has null "
                                      "values: %s" % (row["device"], figure, line))
        if not {(0, "memory"), (1, "memory"), (0, "gpu"), (2, "gpu")} <= failed:
            self.fail_run(run, "the figures that the stand-in fails: %s" % sorted(failed))

    @case()
    def test_each_figure_keeps_its_own_result(self):
        # The stand-in fails the figures of devices 0 to 2 each its own way
        # (see test_status_names_first_failure): jsonl's statuses and
        # Prometheus's figure_result name each figure's own result, and
        # `status` the first failure in the order gpu, decoder, memory.
        expected = {  # device: status, gpu, decoder, memory
            0: ("MetricNotSupported", "MetricNotSupported",
                "MetricNotSupported", "Failure"),
            1: ("Failure", "Success", "Failure", "NvmlDeviceNotFound"),
            2: ("MetricNotSupported", "MetricNotSupported", "Failure",
                "Success"),
        }
        codes = {"Success": 0, "NvmlDeviceNotFound": 3, "Failure": 4,
                 "MetricNotSupported": 5}
        args = ("--devices", "0,1,2", "--count", "1", "--interval", "2")
        run = self.run_fake("mixed_failures", *args, "--format", "jsonl")
        self.expect_success(run)
        self.expect_count(run, "out", 3, "one object a device")
        bus_ids = {}
        for line in run.out_lines:
            row = json.loads(line)
            bus_ids[row["device"]] = row["bus_id"]
            with self.subTest("jsonl", device=row["device"]):
                self.assertEqual((row["status"], row["gpu_status"],
                                  row["decoder_status"], row["memory_status"]),
                                 expected[row["device"]], line)
        run = self.run_fake("mixed_failures", *args, "--format", "prometheus")
        self.expect_success(run)
        e = Exposition(run.out)
        for device, results in expected.items():
            for figure, result in zip(("gpu", "decoder", "memory"), results[1:]):
                with self.subTest("prometheus", device=device, figure=figure):
                    self.assertEqual(e.value("gpusampler_figure_result",
                                             pci_bus_id=bus_ids[device],
                                             figure=figure),
                                     codes[result])

    @case()
    def test_table(self):
        run = self.run_watch("--simulate", "--count", "2", "--interval", "0.2")
        self.expect_success(run)
        self.expect_count(run, "out", 5, "a header and four rows")
        self.expect_line(run, 0, TABLE_HEADER, "table header")
        for index in range(1, 5):
            self.expect_line(
                run, index, TABLE_TIME + r" +[01] +\d+ +[-\d.]+ +\d+\.\d\d +[-\d]+"
                r" +\d+ +[-\d.]+ +\d+\.\d\d +[-\d]+ +\d+\.\d  Success", "table row")

    @case()
    def test_failing_device(self):
        # An unknown ordinal is named with its code in a row that keeps the
        # table's columns; the others go on.
        run = self.run_watch("--simulate", "--count", "2", "--interval", "0.1",
                             "--devices", "7,0")
        self.expect_success(run)
        self.expect_count(run, "out", 5, "a header and four rows")
        status_column = run.out_lines[0].find("status")
        for index in (1, 3):
            self.expect_line(run, index, TABLE_TIME + r" +7( +-){9}"
                             r"  UnknownCudaDevice", "names the failing device")
            if run.out_lines[index].find("UnknownCudaDevice") != status_column:
                self.fail_run(run, "the status stays in its column")
        for index in (2, 4):
            self.expect_line(run, index, TABLE_TIME + r" +0 +\d+ .*",
                             "device 0's figures")

    @case()
    def test_library_lines_apart(self):
        # Device 1 has no decoder sampling: the settings name devices in
        # PCI order, and CUDA numbers the default machine's first, slower
        # device 1. Its GPU figure and memory are still shown; the library's
        # line goes to stderr once, with a count of its repeats at the end;
        # the csv stays whole.
        run = self.run_watch("--simulate", "--count", "3", "--interval", "0.1",
                             "--format", "csv",
                             env={"GPUSAMPLER_SIM_NO_DECODER": "0"})
        self.expect_success(run)
        self.expect_count(run, "out", 7, "a header and six rows")
        rows = self.check_csv_rows(run, 3, [0, 1])
        if rows.status(1) != ["MetricNotSupported"] * 3:
            self.fail_run(run, "device 1 has no decoder sampling")
        if (rows.field("gpu_status", 1) != ["Success"] * 3 or
                rows.field("decoder_status", 1) != ["MetricNotSupported"] * 3):
            self.fail_run(run, "device 1's GPU succeeds and its decoder is "
                          "not supported")
        if (rows.field("memory_status", 1) != ["Success"] * 3 or
                "" in rows.field("memory_used_percent", 1)):
            self.fail_run(run, "device 1's memory is shown")
        line = "Metric 4 not supported for device with CUDA num: 1"
        self.expect_count(run, "err", 2, "the library's line once, then its count")
        if (run.err_lines[0] != line or not re.fullmatch(
                r'gpusampler-watch: device 1: "%s" repeated \d+ more times'
                % re.escape(line), run.err_lines[1])):
            self.fail_run(run, "the line once and its repeats counted")

    @case()
    def test_library_faults(self):
        # A count above the room given, or none at all, is the library's
        # fault: that figure fails with one line, and the run and the other
        # figures go on. Device 1 is served as usual. Each case: the play,
        # device 0's figures, the fault's words.
        fault_cases = [
            ("gpu_count_above_room", "Failure,Failure,,,,," + FAKE_DECODER,
             "gave a GPU count of 33 for room for 32, so the GPU figure"),
            ("decoder_count_unwritten", "Failure," + FAKE_FIGURES + ",Failure,,,,",
             "left the decoder count unwritten, so the decoder figure"),
            ("huge_gpu_count_on_failure", "Failure,Failure,,,,,Failure,,,,",
             "gave a GPU count of 4000000000 for room for 32, so the GPU figure"),
        ]
        for play, figures, words in fault_cases:
            with self.subTest(play=play):
                run = self.run_fake(play, "--devices", "0,1", "--count", "2",
                                    "--interval", "0.1", "--format", "csv")
                self.expect_success(run)
                self.expect_count(run, "out", 5, play + ": a header and four rows")
                self.check_csv_rows(run, 2, [0, 1])
                for index in (1, 3):
                    self.expect_csv_figures(run, index, figures + "," + FAKE_MEMORY,
                                            play + ": device 0")
                for index in (2, 4):
                    self.expect_csv_figures(
                        run, index, "Success,%s,%s,%s" % (
                            FAKE_FIGURES, FAKE_DECODER, FAKE_MEMORY),
                        play + ": device 1")
                # The fault at every read, from the priming one on: shown
                # once, then counted.
                line = ("gpusampler-watch: device 0: library fault: "
                        "GetSamplesBounded %s fails" % words)
                self.expect_count(run, "err", 2,
                                  play + ": the fault's line and its repeats")
                if (run.err_lines[0] != line or not re.fullmatch(
                        r'gpusampler-watch: device 0: "library fault: [^"]+"'
                        r" repeated 2 more times", run.err_lines[1])):
                    self.fail_run(run, play + ": one line names the fault, one "
                                  "counts its repeats")

    @case()
    def test_utilization_counts_sum_interval_samples(self):
        # With the stepped clock two runs read the same samples: the
        # summaries' counts of one are the running sums of the other's
        # interval counts, from interval 1 on (the history of the priming
        # read is not counted).
        stepped = {"GPUSAMPLER_SIM_STEP_US": "166000"}
        csv_run = self.run_watch("--simulate", "--count", "3", "--interval",
                                 "0.1", "--format", "csv", env=stepped)
        self.expect_success(csv_run)
        rows = self.check_csv_rows(csv_run, 3, [0, 1])
        run = self.run_watch("--simulate", "--count", "3", "--interval", "0.1",
                             "--format", "prometheus", env=stepped)
        self.expect_success(run)
        counted = 0
        for figure in ("gpu", "decoder"):
            for device in (0, 1):
                bus_id = rows.field("bus_id", device)[0]
                totals = re.findall(
                    r'^gpusampler_%s_utilization_ratio_count\{[^}]*pci_bus_id="%s"[^}]*\} (\d+)$'
                    % (figure, re.escape(bus_id)), run.out, re.MULTILINE)
                if len(totals) != 3:
                    self.fail_run(run, "a %s counter for device %d in each report"
                                  % (figure, device))
                running = 0
                for interval, samples in enumerate(
                        rows.numbers(figure + "_samples", device)):
                    running += samples
                    if int(totals[interval]) != running:
                        self.fail_run(run, "interval %d: gpusampler_%s_utilization_ratio_count"
                                      " of device %d is %s, the csv counts so far %d"
                                      % (interval, figure, device,
                                         totals[interval], running))
                counted += running
        if counted == 0:
            self.fail_run(run, "the runs read samples")

    @case()
    def test_decoder_read_fails(self):
        # Device 1's decoder reads fail. The library has written its GPU
        # samples all the same: the GPU figure keeps them, the same as in a
        # run where the decoder answers (the stepped clock makes both runs
        # read alike), and the priming read still takes the whole history.
        # Device 0 is not touched.
        # The settings name devices in PCI order; CUDA numbers them so here.
        stepped = {"GPUSAMPLER_SIM_STEP_US": "166000",
                   "CUDA_DEVICE_ORDER": "PCI_BUS_ID"}
        args = ("--simulate", "--count", "3", "--interval", "0.1", "--format", "csv")
        healthy_run = self.run_watch(*args, env=stepped)
        self.expect_success(healthy_run)
        healthy = self.check_csv_rows(healthy_run, 3, [0, 1])

        # A row from its device on: two runs that read alike differ in
        # their times, and so in the busy shares of their intervals.
        def rows_from_device(run):
            timed = {CSV_COLUMNS.index(name) for name in
                     ("time", "interval", "seconds", "gpu_busy", "decoder_busy")}
            return [[field for at, field in enumerate(run.out_lines[index].split(","))
                     if at not in timed] for index in (1, 3, 5)]
        failing = dict(stepped, GPUSAMPLER_SIM_DECODER_READ_FAILS="1")
        run = self.run_watch(*args, env=failing)
        self.expect_success(run)
        rows = self.check_csv_rows(run, 3, [0, 1])
        if (rows.status(1) != ["Failure"] * 3 or
                rows.field("decoder_status", 1) != ["Failure"] * 3 or
                rows.field("gpu_status", 1) != ["Success"] * 3 or
                rows.field("memory_status", 1) != ["Success"] * 3):
            self.fail_run(run, "device 1: only its decoder fails")
        for name in ("gpu_samples", "gpu_mean", "gpu_max"):
            if rows.field(name, 1) != healthy.field(name, 1):
                self.fail_run(run, "device 1's %s: %s, with a working decoder %s"
                              % (name, rows.field(name, 1), healthy.field(name, 1)))
        if sum(rows.numbers("gpu_samples", 1)) == 0:
            self.fail_run(run, "device 1 had GPU samples to keep")
        healthy_rows = rows_from_device(healthy_run)
        for row in rows_from_device(run):
            if row not in healthy_rows:
                self.fail_run(run, "device 0 as in the healthy run")
        line = ("Failed to get decoding utilization with NVML for device "
                "with CUDA num: 1")
        self.expect_count(run, "err", 2, "the library's line once, then its count")
        if run.err_lines[0] != line:
            self.fail_run(run, "the library's line")

    @case()
    def test_lost_gpu_told_apart_in_every_format(self):
        # The simulator's device 0 is lost: its figures fail with the
        # library's Failure, and the tool, asking NVML why, names it lost;
        # device 1's failing decoder is a failure, not a lost GPU.
        env = {"GPUSAMPLER_SIM_LOST": "0", "GPUSAMPLER_SIM_DECODER_READ_FAILS": "1",
               "CUDA_DEVICE_ORDER": "PCI_BUS_ID"}
        cases = {
            "csv": lambda out: [line.split(",")[5] for line in out[1:]],
            "jsonl": lambda out: [json.loads(line)["status"] for line in out],
            "table": lambda out: [line.split("  ")[-1].strip() for line in out[1:]],
        }
        for name, statuses in cases.items():
            with self.subTest(name):
                run = self.run_watch("--simulate", "--count", "1", "--interval",
                                     "0.2", "--format", name, env=env)
                self.expect_success(run)
                found = statuses(run.out_lines)
                if found != ["GpuLost", "Failure" if name != "table"
                             else "Failure (decoder)"]:
                    self.fail_run(run, "device 0 lost, device 1 failing: %s" % found)
                if name == "jsonl":
                    lost = json.loads(run.out_lines[0])
                    if (lost["gpu_status"], lost["memory_status"]) != ("Failure",) * 2:
                        self.fail_run(run, "the figures keep the library's result")

    @case()
    def test_status_names_first_failure(self):
        # `status` is the first failure of gpu, decoder and memory, in that
        # order; the table names each failure with its figures in the same
        # order. Device 2 fails in two ways within one interval:
        # MetricNotSupported at the first read, then its decoder read. The
        # tool reads once a second and at the interval's end: two reads in
        # 2 s, unless the first comes a whole second late.
        expected_csv = [
            "MetricNotSupported,MetricNotSupported,,,,,MetricNotSupported,,,,,Failure,",
            "Failure,%s,Failure,,,,,NvmlDeviceNotFound," % FAKE_FIGURES,
            "MetricNotSupported,MetricNotSupported,,,,,Failure,,,,," + FAKE_MEMORY]
        expected_table = [
            r"MetricNotSupported \(gpu, decoder\), Failure \(memory\)",
            r"Failure \(decoder\), NvmlDeviceNotFound \(memory\)",
            r"MetricNotSupported \(gpu\), Failure \(decoder\)"]
        args = ("--devices", "0,1,2", "--count", "1", "--interval", "2")
        run = self.run_fake("mixed_failures", *args, "--format", "csv")
        self.expect_success(run)
        self.check_csv_rows(run, 1, [0, 1, 2])
        for device in (0, 1, 2):
            self.expect_csv_figures(run, device + 1, expected_csv[device],
                                    "device %d" % device)
        run = self.run_fake("mixed_failures", *args)
        self.expect_success(run)
        for device in (0, 1, 2):
            self.expect_line(run, device + 1, "%s +%d .*  %s" % (
                TABLE_TIME, device, expected_table[device]),
                "device %d's status" % device)

    @case()
    def test_library_line_comes_back(self):
        # A line that stops coming has its repeats counted at the end of
        # the interval without it, and is shown again when it comes back.
        # Each read but the third (the second interval's) writes it.
        run = self.run_fake("line_comes_back", "--devices", "0", "--count", "4",
                            "--interval", "0.1", "--format", "csv")
        self.expect_success(run)
        line = ("Failed to get decoding utilization with NVML for device "
                "with CUDA num: 0")
        repeats = 'gpusampler-watch: device 0: "%s" repeated 1 more time' % line
        if run.err != "%s\n%s\n%s\n%s" % (line, repeats, line, repeats) + "\n":
            self.fail_run(run, "the line, its repeat, the line again, its repeat")

    @case()
    def test_prometheus(self):
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.2",
                             "--format", "prometheus")
        self.expect_success(run)
        families = []
        bus = {}
        for line in run.out_lines:
            declared = re.fullmatch(r"# TYPE ([a-z_]+) (gauge|counter|summary)", line)
            series = re.match(r'([a-z_]+)\{uuid="(GPU-[0-9a-f-]+)",'
                              r'pci_bus_id="([0-9a-f:.]+)"[,}]', line)
            machine = re.fullmatch(r"gpusampler_interval_(end_timestamp_)?seconds"
                                   r" [0-9.e+]+", line)
            if declared:
                families.append(declared.group(1))
                if (declared.group(2) == "counter" and
                        not declared.group(1).endswith("_total")):
                    self.fail_run(run, "a counter's name ends in _total: " + line)
                if (declared.group(2) != "counter" and
                        declared.group(1).endswith("_total")):
                    self.fail_run(run, "only a counter's name ends in _total: " + line)
            elif re.match(r"# HELP [a-z_]+ .", line):
                pass
            elif re.fullmatch(r'gpusampler_(build|driver)_info\{version="[^"]*"\} 1', line):
                pass
            elif machine:
                if re.sub(" .*", "", line) not in families:
                    self.fail_run(run, "a series after its family's TYPE: " + line)
            elif series:
                if re.sub("_(sum|count)$", "", series.group(1)) not in families:
                    self.fail_run(run, "a series after its family's TYPE: " + line)
                bus[series.group(2)] = series.group(3)
            else:
                self.fail_run(run, "not a line of the exposition format with "
                              "both labels, or of the interval: " + line)
        for family in ("gpusampler_gpu_utilization_ratio",
                       "gpusampler_decoder_utilization_ratio",
                       "gpusampler_memory_used_ratio", "gpusampler_device_lost",
                       "gpusampler_figure_result", "gpusampler_device_info",
                       "gpusampler_build_info", "gpusampler_driver_info"):
            if family not in families:
                self.fail_run(run, "no " + family)
        if len(bus) != 2 or len(set(bus.values())) != 2:
            self.fail_run(run, "each device its UUID and bus id")
        if not re.search(r'gpusampler_figure_result\{uuid="GPU-[^"]+",pci_bus_id='
                         r'"[^"]+",figure="memory"\} 0\n', run.out):
            self.fail_run(run, "a result per device and figure")

    @case(platforms=linux_only)
    def test_promtool(self):
        # promtool reads the exposition from stdin and lints it: a healthy
        # machine's, and one whose devices fail (a lost GPU, no decoder).
        promtool = self.need("promtool", "prometheus")
        for settings in ({"GPUSAMPLER_SIM_DEVICES": "2"},
                         {"GPUSAMPLER_SIM_DEVICES": "3", "GPUSAMPLER_SIM_LOST": "0",
                          "GPUSAMPLER_SIM_NO_DECODER": "2"}):
            with self.subTest(settings=settings):
                run = self.run_watch("--simulate", "--count", "1", "--interval",
                                     "0.3", "--format", "prometheus", env=settings)
                self.expect_success(run)
                check = subprocess.run([promtool, "check", "metrics"],
                                       input=run.out.encode(), capture_output=True,
                                       timeout=60, check=False)
                if check.returncode != 0 or check.stdout or check.stderr:
                    self.fail_run(run, "promtool accepts the output of %s without "
                                  "a remark: %s%s" % (settings, check.stdout.decode(),
                                                      check.stderr.decode()))

    @case(timeout=120, platforms=linux_only, emulated=False)
    def test_run_watch_script(self):
        # The README's ./run-watch.sh, piped into each format's reader: the
        # build it runs first leaves standard output to the report.
        promtool = self.need("promtool", "prometheus")
        for form in ("csv", "jsonl", "table", "prometheus"):
            with self.subTest(format=form):
                # An exposition is one interval's.
                count = "1" if form == "prometheus" else "2"
                reader = ([promtool, "check", "metrics"] if form == "prometheus"
                          else [CONFIG["python"], os.path.join(HERE, "read_report.py"),
                                form, count, "2"])
                env = self.environment({"GPUSAMPLER_BUILD_DIR": CONFIG["build_dir"]})
                tool = subprocess.Popen(
                    [CONFIG["run_watch"], "--simulate", "--count", count,
                     "--interval", "0.1", "--format", form], env=env,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(tool.kill)
                check = subprocess.run(reader, stdin=tool.stdout,
                                       capture_output=True, timeout=240, check=False)
                tool.stdout.close()
                err = tool.stderr.read().decode()
                tool.wait(60)
                if tool.returncode != 0 or check.returncode != 0:
                    self.fail("./run-watch.sh --format %s piped into its reader:"
                              " exits %s and %s\n-- reader:\n%s%s\n-- script:\n%s"
                              % (form, tool.returncode, check.returncode,
                                 check.stdout.decode(), check.stderr.decode(), err))
