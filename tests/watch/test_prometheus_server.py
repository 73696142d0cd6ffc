"""gpusampler-watch --listen scraped by a real Prometheus server (Debian's
prometheus, on 127.0.0.1, its own configuration and data in the test's
folder, a 1 s scrape) for some 20 s on the simulator's stepped clock, and
what Prometheus stored held against the tool's rows and the simulator's
own record; then a tool killed, and Prometheus' `up` for it."""
import json
import os
import shutil
import signal
import time
import urllib.parse
import urllib.request

from prom_support import free_port
from watch_fixture import (CONFIG, CSV_COLUMNS, HERE, WatchTest,
                           case, linux_only)

# 4 samples a stream and interval on the stepped clock (two readable devices,
# two streams each); the device at place 0 starts its idle stretch of 48
# samples, so its first dozen intervals read 0.
START_US = (180 * 10000000 + 132) * 166000
INTERVALS = 18

# How long the busy-seconds run scrapes and the window of its rate():
# GPUSAMPLER_LONG_RUN=1 gives the documented run, 7 minutes and 5m; the
# suite's own is shorter.
LONG_RUN = os.environ.get("GPUSAMPLER_LONG_RUN") == "1"
RUN_SECONDS, WINDOW_SECONDS = (420, 300) if LONG_RUN else (100, 60)
# The simulator's period, in seconds: what each of its samples stands for.
PERIOD = 0.166


def bus(place):
    return "0000:%02x:00.0" % (0x10 + place)


class PrometheusServer(WatchTest):

    def start_prometheus(self, targets, intervals=None):
        prometheus = shutil.which("prometheus")
        if not prometheus:
            self.skipTest("prometheus not found (apt-get install prometheus)")
        self.prom_port = free_port()
        config = self.path("prometheus.yml")
        with open(config, "w", encoding="utf-8") as file:
            file.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                       "scrape_configs:\n")
            for job, port in targets.items():
                file.write("  - job_name: %s\n" % job)
                if intervals and job in intervals:
                    file.write("    scrape_interval: %ds\n    scrape_timeout: 1s\n"
                               % intervals[job])
                file.write("    static_configs:\n"
                           "      - targets: ['127.0.0.1:%d']\n" % port)
        self.prometheus = self.start(
            [prometheus, "--config.file=" + config,
             "--storage.tsdb.path=" + self.make_folder("data"),
             "--web.listen-address=127.0.0.1:%d" % self.prom_port,
             "--web.enable-lifecycle", "--log.level=warn"],
            stderr=self.path("prometheus.log"))
        self.wait_until(self.ready, "Prometheus to be ready", timeout=60,
                        step=0.1)

    def ready(self):
        if not self.prometheus.running():
            self.fail("prometheus ended:\n" + self.read(self.path("prometheus.log")))
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready"
                                        % self.prom_port, timeout=5) as answer:
                return answer.status == 200
        except OSError:
            return False

    def query(self, expression, at=None):
        """The API's answer to an instant query (now, or at `at`): a list of
        results."""
        arguments = {"query": expression}
        if at is not None:
            arguments["time"] = "%.3f" % at
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.prom_port, urllib.parse.urlencode(arguments))
        with urllib.request.urlopen(url, timeout=10) as answer:
            body = json.load(answer)
        self.assertEqual(body["status"], "success", body)
        return body["data"]["result"]

    def samples(self, expression):
        """The raw samples of a series selector over the run: {labels as a
        tuple: [(timestamp, value), ...]}."""
        found = {}
        for result in self.query("%s[5m]" % expression):
            labels = tuple(sorted((k, v) for k, v in result["metric"].items()
                                  if k not in ("job", "instance")))
            found[labels] = [(float(t), float(v)) for t, v in result["values"]]
        return found

    def by_bus(self, name):
        """The samples of each device of the watched tool, by bus id, as
        {timestamp: value}."""
        found = {}
        for labels, values in self.samples('%s{job="gpusampler"}' % name).items():
            found.setdefault(dict(labels)["pci_bus_id"], {}).update(values)
        return found

    @case(timeout=180)
    def test_figures_in_prometheus_hold_to_the_record(self):
        watched, killed = free_port(), free_port()
        self.start_prometheus({"gpusampler": watched, "killed": killed})
        record = self.path("record.txt")
        rows_file = self.path("rows.csv")
        settings = {"GPUSAMPLER_SIM_DEVICES": "3", "GPUSAMPLER_SIM_LOST": "2",
                    "GPUSAMPLER_SIM_STEP_US": "166000",
                    "GPUSAMPLER_SIM_START_US": str(START_US),
                    "GPUSAMPLER_SIM_RECORD": self.tool_path(record)}
        tool = self.start_watch(
            "--simulate", "--listen", "127.0.0.1:%d" % watched, "--interval",
            "1", "--count", str(INTERVALS), "--format", "csv", env=settings,
            stdout=rows_file)
        doomed = self.start_watch(
            "--simulate", "--listen", "127.0.0.1:%d" % killed, "--interval", "1",
            stdout=self.path("killed.out"), stderr=self.path("killed.err"))

        # A tool that dies fails its scrape: up is 0 within two scrapes.
        def up(job):
            return self.samples('up{job="%s"}' % job).get((("__name__", "up"),), [])
        self.wait_until(lambda: sum(v for _, v in up("killed")) >= 2,
                        "two good scrapes of the tool to kill", timeout=60)
        doomed.signal(signal.SIGKILL)
        doomed.wait()
        killed_at = time.time()
        self.wait_until(lambda: len([t for t, _ in up("killed") if t > killed_at]) >= 2,
                        "two scrapes after the kill", timeout=30)
        after = [v for t, v in up("killed") if t > killed_at]
        self.assertEqual(after[1], 0, up("killed"))
        print("up of the killed tool, the two scrapes after the kill: %s"
              % after[:2])

        run = self.finish(tool)
        self.expect_success(run)
        ended_at = time.time()
        self.wait_until(lambda: any(t > ended_at and v == 0
                                    for t, v in up("gpusampler")),
                        "a failed scrape of the ended tool", timeout=30)
        self.check_against_rows_and_record(self.read(rows_file),
                                           self.read(record))

    # The host that reads the samples is this Python, which loads no
    # library built for another machine: not in the arm64 leg.
    @case(timeout=RUN_SECONDS + 200, platforms=linux_only, emulated=False)
    def test_busy_seconds_rate_is_the_time_weighted_truth(self):
        # Four simulated devices with idle phases and decoder bursts, on
        # the real clock, scraped every second and every 15 seconds; a host
        # of its own reads the same samples through the library, whose
        # values times their period are the truth. Between any two scrapes
        # the counters grew by the truth of the samples between the two
        # intervals' ends, to a sample or so; rate() over the window is the
        # truth over the window to 1 point at 1 s scrapes. At 15 s, rate()
        # extrapolates its first and last scrapes to the window's edges
        # (Prometheus' own arithmetic, some 15 s of a 5-minute window), which
        # the simulator's 30-second load cycle makes cost up to 2.5 points.
        with open(CONFIG["library"], "rb") as library:
            image = library.read()
        if b"__asan_init" in image or b"__tsan_init" in image:
            self.skipTest("the truth's host, python3, cannot load an "
                          "instrumented library; the sanitizer legs leave "
                          "such hosts out")
        port = free_port()
        self.start_prometheus({"fast": port, "slow": port},
                              intervals={"fast": 1, "slow": 15})
        self.start_watch("--simulate", "--listen", "127.0.0.1:%d" % port,
                         "--interval", "1",
                         env={"GPUSAMPLER_SIM_DEVICES": "4"})
        truth_file = self.path("samples.txt")
        truth = self.start(
            [CONFIG["python"], os.path.join(HERE, "sample_truth.py"),
             CONFIG["library"], CONFIG["simulator_dir"], truth_file],
            env={"GPUSAMPLER_SIM_DEVICES": "4"},
            stderr=self.path("truth.err"))
        time.sleep(RUN_SECONDS)
        at = time.time() - 20
        truth.signal(signal.SIGTERM)
        self.assertEqual(truth.wait(), 0, self.read(self.path("truth.err")))
        samples = {}
        for line in self.read(truth_file).splitlines():
            bus_id, stream, stamp, value = line.split()
            samples.setdefault((bus_id, stream), []).append(
                (int(stamp) / 1e6, int(value) / 100 * PERIOD))

        def true_share(key, start, end):
            return sum(busy for stamp, busy in samples.get(key, [])
                       if start < stamp <= end) / (end - start)
        rows = []
        for job in ("fast", "slow"):
            (ends,) = self.raw(
                'gpusampler_interval_end_timestamp_seconds{job="%s"}[%ds]'
                % (job, WINDOW_SECONDS), at).values()
            for stream in ("gpu", "decoder"):
                name = "gpusampler_%s_busy_seconds_total" % stream
                rates = self.query('rate(%s{job="%s"}[%ds])' % (
                    name, job, WINDOW_SECONDS), at=at)
                self.assertEqual(len(rates), 4, rates)
                counters = {dict(labels)["pci_bus_id"]: values for labels, values in
                            self.raw('%s{job="%s"}[%ds]' % (name, job, WINDOW_SECONDS),
                                     at).items()}
                for result in rates:
                    bus_id = result["metric"]["pci_bus_id"]
                    key = (bus_id, stream)
                    values = counters[bus_id]
                    # Each scrape's counter is as of its interval's end.
                    first, last = ends[values[0][0]], ends[values[-1][0]]
                    grown = (values[-1][1] - values[0][1]) / (last - first)
                    rows.append((job, bus_id, stream, float(result["value"][1]),
                                 true_share(key, at - WINDOW_SECONDS, at), grown,
                                 true_share(key, first, last)))
        print("| scrape | device | stream | rate(busy seconds) | truth over the window "
              "| difference | counters' growth | truth between the scrapes | difference |")
        print("|---|---|---|---|---|---|---|---|---|")
        for job, bus_id, stream, rate, true, grown, between in sorted(rows):
            print("| %s | %s | %s | %.4f | %.4f | %+.2f points | %.4f | %.4f | %+.2f points |"
                  % ("1 s" if job == "fast" else "15 s", bus_id, stream, rate, true,
                     100 * (rate - true), grown, between, 100 * (grown - between)))
        for job, bus_id, stream, rate, true, grown, between in rows:
            with self.subTest(job=job, bus=bus_id, stream=stream):
                self.assertLess(abs(grown - between), 0.005)
                if job == "fast":
                    self.assertLess(abs(rate - true), 0.01)
                elif LONG_RUN:
                    self.assertLess(abs(rate - true), 0.025)
        self.assertTrue(any(row[4] > 0.1 for row in rows), rows)

    def raw(self, selector, at):
        """The raw samples of a range selector at `at`: {labels as a tuple:
        [(timestamp, value), ...]} (or {timestamp: value} for one series
        without labels but the job's)."""
        found = {}
        for result in self.query(selector, at=at):
            labels = tuple(sorted((k, v) for k, v in result["metric"].items()
                                  if k not in ("job", "instance", "__name__")))
            found[labels] = [(float(t), float(v)) for t, v in result["values"]]
        if list(found) == [()]:
            return {(): dict(found[()])}
        return found

    def check_against_rows_and_record(self, rows_text, record_text):
        rows = [dict(zip(CSV_COLUMNS, line.split(",")))
                for line in rows_text.splitlines()[1:]]
        self.assertEqual(len(rows), 3 * INTERVALS, rows_text)
        interval_of = {}
        for row in rows:
            interval_of[round(iso_seconds(row["time"]), 3)] = int(row["interval"])
        (ends,) = self.samples(
            'gpusampler_interval_end_timestamp_seconds{job="gpusampler"}').values()
        scraped_ends = dict(ends)
        record = parse_record(record_text)
        figures = []
        for place in (0, 1, 2):
            device_rows = [r for r in rows if r["bus_id"] == bus(place)]
            self.assertEqual(len(device_rows), INTERVALS)
            for stream in ("gpu", "decoder"):
                name = "gpusampler_%s_utilization_ratio" % stream
                counts = self.by_bus(name + "_count")[bus(place)]
                sums = self.by_bus(name + "_sum")[bus(place)]
                cumulative, running = [], 0
                for r in device_rows:
                    running += int(r[stream + "_samples"] or 0)
                    cumulative.append(running)
                # Every scrape holds the counts of the interval it saw.
                last = None
                for stamp, end in sorted(scraped_ends.items()):
                    interval = interval_of[round(end, 3)]
                    self.assertEqual(counts[stamp], cumulative[interval - 1],
                                     (bus(place), stream, interval))
                    last = (stamp, interval)
                stamp, interval = last
                # The record counts from the end of the first interval on
                # (the simulator's first memory question after a read); the
                # rows give that interval and those after the last scrape.
                def tally(selected):
                    return (sum(int(r[stream + "_samples"] or 0) for r in selected),
                            sum(int(r[stream + "_samples"] or 0) *
                                float(r[stream + "_mean"] or 0) for r in selected))
                first_count, first_sum = tally(device_rows[:1])
                later_count, later_sum = tally(device_rows[interval:])
                counted, total, _ = record[(bus(place), stream)]
                self.assertEqual(counts[stamp], first_count + counted - later_count,
                                 (bus(place), stream))
                # The mean of the run in Prometheus' own arithmetic, against
                # the record's, to the rows' rounding.
                mean = self.query("%s_sum / %s_count" % (name, name), at=stamp)
                mean = {r["metric"]["pci_bus_id"]: float(r["value"][1])
                        for r in mean if r["metric"]["job"] == "gpusampler"}
                record_mean = 0
                if counts[stamp]:
                    record_mean = ((total + first_sum - later_sum) / 100 /
                                   counts[stamp])
                    self.assertAlmostEqual(mean[bus(place)], record_mean,
                                           delta=0.0001)
                    self.assertAlmostEqual(sums[stamp] / counts[stamp],
                                           mean[bus(place)], places=9)
                figures.append((bus(place), stream, interval, counts[stamp],
                                mean.get(bus(place), 0),
                                first_count + counted - later_count, record_mean))
        for figure in figures:
            print("%s %s, intervals 1 to %d: Prometheus count %d, mean %.6f; "
                  "the record's count %d, mean %.6f" % figure)

        # An idle device reads 0, a lost one fails its figures, and no
        # series comes or goes once the first interval is served.
        means = self.by_bus("gpusampler_gpu_utilization_mean_ratio")
        self.assertIn(0, means[bus(0)].values())
        self.assertNotIn(bus(2), means)
        for labels, values in self.samples(
                'gpusampler_figure_result{job="gpusampler",pci_bus_id="%s"}'
                % bus(2)).items():
            self.assertEqual({v for _, v in values}, {4}, labels)
        (lost,) = self.samples('gpusampler_device_lost{job="gpusampler",'
                               'pci_bus_id="%s"}' % bus(2)).values()
        self.assertEqual({v for _, v in lost}, {1})
        scraped = next(iter(self.samples(
            'scrape_samples_scraped{job="gpusampler"}').values()))
        sizes = [v for _, v in scraped if v > 0]
        full = max(sizes)
        self.assertEqual(set(sizes[sizes.index(full):]), {full}, sizes)
        last_scrape = max(t for t, v in scraped if v > 0)
        series = self.query('count({job="gpusampler",__name__=~"gpusampler_.*|process_.*"})',
                            at=last_scrape)
        self.assertEqual(float(series[0]["value"][1]), full)
        print("series per scrape: %d, all the run: %d" % (full, full))


def iso_seconds(stamp):
    """Seconds since 1970 of a csv time, 2026-12-22T17:15:33.250Z."""
    import calendar
    whole, fraction = stamp.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + \
        int(fraction) / 1000


def parse_record(text):
    """The simulator's record: {(bus id, stream): (count, sum, max)}."""
    found = {}
    for line in text.splitlines():
        fields = dict(item.split("=", 1) for item in line.split())
        found[(fields["bus"], fields["stream"])] = (
            int(fields["made"]), int(fields["sum"]), int(fields["max"]))
    return found
