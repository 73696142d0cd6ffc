"""Intervals in time: every sample shown once, however long the interval;
the rhythm kept through a short delay; a stall shown as one long row."""
import re
import signal
import time

from prom_support import Exposition
from watch_fixture import (WatchTest, case, csv_milliseconds, linux_only,
                           lines_of)

RECORD_LINE = re.compile(
    r"device=\d bus=([0-9a-f:.]+) stream=(gpu|decoder) reads=\d+ history=\d+ "
    r"made=(\d+) sum=(\d+) max=(\d+) left=\d+ dropped=(\d+) "
    r"busy_seconds=\d+\.\d{6}")


# The stepped clock's step for each reading: the available readings make
# more calls of the driver per read (each moving the clock), and the tool
# asks a stream that is done no more.
STEP_US = {"ring": 4500, "unordered": 4500, "available": 3000,
           "available-unordered": 3000}


def bus(place):
    """The bus id of the simulated device at `place` in PCI order."""
    return "0000:%02x:00.0" % (0x10 + place)


class Timing(WatchTest):

    @case()
    def test_long_interval_loses_nothing(self):
        # A driver that takes a sample every 40 ms keeps the last 4 s: an
        # interval of 8 s is only whole when it is read several times. The
        # tool reads once a second, so only a delay of 3 s would lose
        # samples.
        run = self.run_watch("--simulate", "--count", "1", "--interval", "8",
                             "--devices", "0", "--format", "csv",
                             env={"GPUSAMPLER_SIM_PERIOD_US": "40000"})
        self.expect_success(run)
        rows = self.check_csv_rows(run, 1, [0])
        if rows.field("gpu_status", 0) != ["Success"]:
            self.fail_run(run, "device 0 succeeds")
        # 200 sample times, at most 68 of them idle in the simulated load
        # cycle.
        milliseconds = int(rows.field("seconds", 0)[0].replace(".", ""))
        taken_at_most = milliseconds // 40 + 2
        samples = rows.numbers("gpu_samples", 0)[0]
        if not 100 < samples <= taken_at_most:
            self.fail_run(run, "more samples than the driver holds at once, as "
                          "many as it took: %d" % samples)

    def exactly_once(self, reading, numbering=None, places=(1, 2, 3, 0)):
        # Every sample the simulated driver hands to a read from the end of
        # the first interval on (its record starts at the first memory
        # query after a read) is shown exactly once: the counts and maxima
        # of the later rows add up to the record, and so do their sums
        # (count times the mean: exact below 100 samples a row, within one
        # below 200). The stepped clock makes the run the same every time;
        # four devices read in turn leave more waiting than the tool's room
        # of 32, so it reads again within an interval, yet less than the
        # driver's ring holds. The record names devices by bus id: CUDA's
        # ordinal N (fastest first by default, or as `numbering` has CUDA
        # number them) is the device at `places[N]` in PCI order, and what
        # CUDA hides is never read.
        record = self.path("record.txt")
        intervals = 30
        env = {"GPUSAMPLER_SIM_DEVICES": "4", "GPUSAMPLER_SIM_PERIOD_US": "1000",
               "GPUSAMPLER_SIM_STEP_US": str(STEP_US[reading]),
               "GPUSAMPLER_SIM_START_US": "0",
               "GPUSAMPLER_SIM_RECORD": self.tool_path(record),
               "GPUSAMPLER_SIM_DRIVER": reading}
        env.update(numbering or {})
        run = self.run_watch(
            "--simulate", "--count", str(intervals), "--interval", "0.05",
            "--format", "csv", env=env)
        self.expect_success(run)
        devices = list(range(len(places)))
        rows = self.check_csv_rows(run, intervals, devices)
        cuda_device = {}
        for device, place in zip(devices, places):
            if set(rows.field("bus_id", device)) != {bus(place)}:
                self.fail_run(run, "CUDA device %d is the device on bus %s"
                              % (device, bus(place)))
            cuda_device[bus(place)] = device
        with open(record, encoding="utf-8") as file:
            record_lines = lines_of(file.read().replace("\r", ""))
        if len(record_lines) != 8:
            self.fail_run(run, "a record line for each stream: %s" % record_lines)
        reread = False
        for line in record_lines:
            found = RECORD_LINE.fullmatch(line)
            if not found:
                self.fail_run(run, "a record line: " + line)
            stream = found.group(2)
            made, made_sum, made_max, dropped = (int(found.group(n)) for n in (3, 4, 5, 6))
            device = cuda_device.get(found.group(1))
            if device is None:
                if made != 0:
                    self.fail_run(run, "a device CUDA hides was read: " + line)
                continue
            if dropped != 0:
                self.fail_run(run, "the driver's ring let go of samples no read "
                              "had taken, which no host could show: " + line)
            shown = shown_sum = shown_max = sum_slack = 0
            counts = rows.numbers(stream + "_samples", device)
            means = rows.field(stream + "_mean", device)
            maxima = rows.field(stream + "_max", device)
            for row in range(1, intervals):
                count = counts[row]
                if count == 0:
                    continue
                if count > 199:
                    self.fail_run(run, "at most 199 samples a row, for a sum "
                                  "within one: %d" % count)
                if count > 99:
                    sum_slack += 1
                if count > 32:
                    reread = True
                hundredths = int(means[row].replace(".", ""))
                shown += count
                shown_sum += (hundredths * count + 50) // 100
                shown_max = max(shown_max, int(maxima[row]))
            if (shown != made or abs(shown_sum - made_sum) > sum_slack or
                    shown_max != made_max):
                self.fail_run(run, "device %d %s: shown %d samples (sum %d, max "
                              "%d), the driver made %d (sum %d, max %d)"
                              % (device, stream, shown, shown_sum, shown_max,
                                 made, made_sum, made_max))
        if not reread and len(places) == 4:
            self.fail_run(run, "some interval had more samples than the tool's room")

    @case()
    def test_exactly_once_ring(self):
        self.exactly_once("ring")

    @case()
    def test_exactly_once_available(self):
        self.exactly_once("available")

    @case()
    def test_exactly_once_unordered(self):
        self.exactly_once("unordered")

    @case()
    def test_exactly_once_available_unordered(self):
        self.exactly_once("available-unordered")

    @case()
    def test_exactly_once_by_bus_id(self):
        self.exactly_once("ring", {"CUDA_DEVICE_ORDER": "PCI_BUS_ID"},
                          places=(0, 1, 2, 3))

    @case()
    def test_exactly_once_with_speeds_given(self):
        self.exactly_once("ring", {"GPUSAMPLER_SIM_SPEEDS": "7,9,8,7"},
                          places=(1, 2, 0, 3))

    @case()
    def test_exactly_once_of_the_visible_devices(self):
        # Indices in CUDA's order (bus 0x11, 0x12, 0x13, 0x10), renumbered
        # in the list's; the list ends at the first entry that is no device.
        self.exactly_once("ring", {"CUDA_VISIBLE_DEVICES": "3,1,9,0"},
                          places=(0, 2))

    @case()
    def test_short_delay_keeps_rhythm(self):
        # The first interval's last read (it reads once a second) ends
        # 300 ms late, well under half the 2 s interval: that row covers the
        # delay, and the next intervals keep to the rhythm of the first,
        # each starting a whole number of intervals after it. A row's start
        # is its time less its seconds, both taken as the interval ends: a
        # late wake-up on a busy machine moves the row, not the start it
        # gives.
        run = self.run_fake("third_read_late", "--devices", "0", "--count", "4",
                            "--interval", "2", "--format", "csv")
        self.expect_success(run)
        rows = self.check_csv_rows(run, 4, [0])
        seconds = rows.field("seconds", 0)
        if float(seconds[0]) < 2.25:
            self.fail_run(run, "the first interval lasts the delay longer: %s s"
                          % seconds[0])
        starts = [csv_milliseconds(stamp) - int(length.replace(".", ""))
                  for stamp, length in zip(rows.times, seconds)]
        for row in (1, 2, 3):
            expected = row * 2000
            off = starts[row] - starts[0] - expected
            # On the rhythm, or 300 ms and more later had the delay shifted
            # it (wall-clock milliseconds against the tool's steady clock:
            # some slack).
            if not -150 <= off <= 150:
                self.fail_run(run, "interval %d started %d ms off %d ms after "
                              "the first: %s" % (row, off, expected, starts))

    @case(platforms=linux_only)
    def test_stall(self):
        # Stopped for 1.5 s in its second interval and resumed: one row
        # covers the stall, and the next interval starts then instead of
        # rows of the missed intervals back to back. In a session of its
        # own: a process group with a stopped member gets SIGHUP from the
        # kernel when it is orphaned, whichever process of the test run
        # left it.
        csv = self.path("stall.csv")
        tool = self.start_watch("--simulate", "--count", "6", "--interval", "0.2",
                                "--format", "csv", stdout=csv, new_session=True)

        def lines():
            with open(csv, "rb") as file:
                return file.read().count(b"\n")
        self.wait_until(lambda: lines() >= 3 or not tool.running(),
                        "the first interval")
        tool.signal(signal.SIGSTOP)
        time.sleep(1.5)
        tool.signal(signal.SIGCONT)
        run = self.finish(tool)
        self.expect_success(run)
        rows = self.check_csv_rows(run, 6, [0, 1])
        stalls = [s for s in rows.field("seconds", 0) if float(s) >= 1.5]
        if len(stalls) != 1:
            self.fail_run(run, "one row covers the stall: %s" % rows.field("seconds", 0))
        times = [csv_milliseconds(stamp) for stamp in rows.times]
        for previous, now in zip(times, times[1:]):
            gap = now - previous
            # Half an interval at least, a replayed one none (wall-clock
            # milliseconds against the tool's steady clock: some slack).
            if 0 <= gap < 80:
                self.fail_run(run, "rows %d ms apart: missed intervals replayed"
                              % gap)


class Loss(WatchTest):

    @case(timeout=120, platforms=linux_only)
    def test_stall_longer_than_the_ring_is_counted_lost(self):
        # A driver that samples every 10 ms keeps a second of samples. A
        # tool stopped for 3 s finds its ring full and older samples gone:
        # the seconds before the oldest count as lost, and the simulator's
        # record counts the samples it let go of as dropped; a run without
        # a stall loses nothing. The lost time holds every dropped sample's
        # period (and the idle time between them).
        period = 0.01
        for name, stall in (("no_stall", 0), ("stall", 3)):
            with self.subTest(name):
                record = self.path("record-%s.txt" % name)
                out = self.path("%s.prom" % name)
                tool = self.start_watch(
                    "--simulate", "--count", "12", "--interval", "0.2",
                    "--format", "prometheus", stdout=out, new_session=True,
                    env={"GPUSAMPLER_SIM_PERIOD_US": "10000",
                         "GPUSAMPLER_SIM_RECORD": self.tool_path(record)})
                if stall:
                    self.wait_until(lambda: "gpusampler_interval_seconds" in
                                    self.read(out) or not tool.running(),
                                    "the first interval")
                    tool.signal(signal.SIGSTOP)
                    time.sleep(stall)
                    tool.signal(signal.SIGCONT)
                self.expect_success(self.finish(tool))
                head = "# HELP gpusampler_build_info"
                last = Exposition(head + self.read(out).split(head)[-1])
                dropped = {}
                for line in lines_of(self.read(record)):
                    fields = dict(item.split("=", 1) for item in line.split())
                    dropped[(fields["bus"], fields["stream"])] = int(fields["dropped"])
                for place in (0, 1):
                    lost = last.value("gpusampler_gpu_lost_seconds_total",
                                      pci_bus_id=bus(place))
                    gone = dropped[(bus(place), "gpu")]
                    if not stall:
                        self.assertEqual((lost, gone), (0, 0), bus(place))
                        continue
                    print("%s: %.3f s lost, %d samples dropped" % (bus(place), lost, gone))
                    self.assertGreater(gone, 0, bus(place))
                    self.assertGreaterEqual(lost, (gone - 1) * period, bus(place))
                    self.assertLess(lost, stall + 1, bus(place))
