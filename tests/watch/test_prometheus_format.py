"""gpusampler-watch --format prometheus as Prometheus reads it: the families
the docs promise, figures that aggregate exactly, idle engines at 0, and
series that stay the same whatever fails."""
import subprocess
import unittest

from prom_support import (Exposition, command, docs_families, run,
                          simulator_env, tool)

# Where the simulated load of device 0 is idle for 40 samples (its cycle is
# 180 samples of 166 ms, idle from the 132nd), on a stepped clock.
IDLE_START_US = (180 * 10000000 + 140) * 166000

# Every state the simulator can play, for the linter.
STATES = {
    "healthy": {},
    "lost_and_no_decoder": {"DEVICES": 3, "LOST": 0, "NO_DECODER": 2},
    "decoder_read_fails": {"DECODER_READ_FAILS": 1},
    "available_driver": {"DRIVER": "available-unordered"},
    "idle": {"STEP_US": 1000, "START_US": IDLE_START_US},
    "one_device": {"DEVICES": 1},
}


def bus(place):
    """The bus id of the simulated device at `place` in PCI order, the
    place its settings name it by (CUDA numbers devices fastest first)."""
    return "0000:%02x:00.0" % (0x10 + place)


def exposition(count=1, interval="0.2", **settings):
    rc, out, err = run("--simulate", "--count", str(count), "--interval",
                       interval, "--format", "prometheus", **settings)
    if rc != 0:
        raise AssertionError("exit %d: %s" % (rc, err))
    return out


class Families(unittest.TestCase):
    def test_docs_table_is_what_the_tool_writes(self):
        e = Exposition(exposition())
        written = {}
        for (series, pairs), _ in e.series.items():
            family = e.family_of(series)
            written.setdefault(family, set()).add(
                tuple(sorted(name for name, _ in pairs)))
        for family, label_sets in written.items():
            self.assertEqual(len(label_sets), 1, family)
        tool_table = {family: (e.types[family], label_sets.pop(),
                               e.helps[family])
                      for family, label_sets in written.items()}
        self.assertEqual(docs_families(), tool_table)

    def test_names_follow_prometheus_naming(self):
        e = Exposition(exposition())
        for family, kind in e.types.items():
            self.assertEqual(family.endswith("_total"), kind == "counter",
                             family)
            self.assertNotIn("percent", family)

    def test_promtool_accepts_every_state(self):
        promtool = tool("promtool")
        for state, settings in STATES.items():
            with self.subTest(state):
                text = exposition(**settings)
                lint = subprocess.run([promtool, "check", "metrics"],
                                      input=text.encode(), capture_output=True,
                                      timeout=60)
                self.assertEqual(
                    (lint.returncode, lint.stdout, lint.stderr), (0, b"", b""))


class Figures(unittest.TestCase):
    def test_summary_counts_and_sums_what_the_intervals_held(self):
        # The stepped clock makes the two runs read the same samples.
        settings = {"STEP_US": 166000}
        rc, csv_text, err = run("--simulate", "--count", "3", "--interval",
                                "0.1", "--format", "csv", **settings)
        self.assertEqual(rc, 0, err)
        rows = [line.split(",") for line in csv_text.splitlines()[1:]]
        # The last of the three reports.
        head = "# HELP gpusampler_build_info"
        reports = exposition(count=3, interval="0.1", **settings)
        e = Exposition(head + reports.split(head)[-1])
        columns = {"gpu": (7, 8), "decoder": (11, 12)}
        for figure, (count_at, mean_at) in columns.items():
            for device in ("0", "1"):
                mine = [r for r in rows if r[3] == device]
                count = sum(int(r[count_at]) for r in mine)
                percent = sum(int(r[count_at]) * float(r[mean_at] or 0)
                              for r in mine)
                name = "gpusampler_%s_utilization_ratio" % figure
                self.assertEqual(
                    e.value(name + "_count", cuda_device=device), count)
                self.assertAlmostEqual(
                    e.value(name + "_sum", cuda_device=device),
                    percent / 100, delta=0.01 * len(mine))

    def test_idle_interval_reads_zero(self):
        e = Exposition(exposition(**STATES["idle"]))
        self.assertEqual(
            e.value("gpusampler_gpu_utilization_ratio_count",
                    pci_bus_id=bus(0)), 0)
        for name in ("gpusampler_gpu_utilization_mean_ratio",
                     "gpusampler_gpu_utilization_max_ratio"):
            self.assertEqual(e.value(name, pci_bus_id=bus(0)), 0)
        self.assertEqual(
            e.value("gpusampler_figure_ok", pci_bus_id=bus(0), figure="gpu"), 1)

    def test_failing_figures_change_values_not_series(self):
        healthy = Exposition(exposition(DEVICES=3))
        failing = Exposition(exposition(DEVICES=3, LOST=0, NO_DECODER=2))
        figure_families = ("gpusampler_figure_ok", "gpusampler_figure_result",
                           "gpusampler_gpu_utilization_ratio_count")
        for name in figure_families:
            self.assertEqual(set(healthy.values(name)),
                             set(failing.values(name)), name)
        self.assertEqual(failing.value("gpusampler_figure_ok",
                                       pci_bus_id=bus(0), figure="memory"), 0)
        self.assertEqual(failing.value("gpusampler_figure_result",
                                       pci_bus_id=bus(2), figure="decoder"), 5)
        self.assertEqual(failing.value("gpusampler_figure_ok",
                                       pci_bus_id=bus(2), figure="memory"), 1)
        self.assertEqual(
            failing.values("gpusampler_gpu_utilization_mean_ratio",
                           pci_bus_id=bus(0)), {})


class Identity(unittest.TestCase):
    def test_each_device_has_its_labels_once(self):
        e = Exposition(exposition(DEVICES=3))
        infos = e.values("gpusampler_device_info")
        self.assertEqual(len(infos), 3)
        buses = {dict(labels)["pci_bus_id"] for labels in infos}
        self.assertEqual(len(buses), 3)
        self.assertEqual(len(e.values("gpusampler_build_info")), 1)
        self.assertEqual(len(e.values("gpusampler_driver_info")), 1)
        (build,) = e.values("gpusampler_build_info")
        self.assertRegex(dict(build)["version"], r"^\d+\.\d+\.\d+")

    def test_nvml_names_each_device_the_same_in_every_run(self):
        first = Exposition(exposition(DEVICES=3))
        again = Exposition(exposition(DEVICES=3))
        self.assertEqual(first.values("gpusampler_device_info"),
                         again.values("gpusampler_device_info"))
        infos = [dict(labels) for labels in first.values("gpusampler_device_info")]
        for label in ("uuid", "name"):
            texts = {info[label] for info in infos}
            self.assertEqual(len(texts), 3, label)
            self.assertNotIn("", texts)
        (driver,) = first.values("gpusampler_driver_info")
        self.assertRegex(dict(driver)["version"], r"^\d+\.\d+")

    def test_refused_calls_leave_labels_empty_and_fail_nothing(self):
        # A lost GPU refuses its name and UUID; the others keep theirs.
        e = Exposition(exposition(DEVICES=2, LOST=1))
        (lost,) = e.values("gpusampler_device_info", pci_bus_id=bus(1))
        self.assertEqual((dict(lost)["uuid"], dict(lost)["name"]), ("", ""))
        (found,) = e.values("gpusampler_device_info", pci_bus_id=bus(0))
        self.assertTrue(dict(found)["uuid"].startswith("GPU-"))
        for figure in ("gpu", "decoder", "memory"):
            self.assertEqual(e.value("gpusampler_figure_ok", pci_bus_id=bus(0),
                                     figure=figure), 1)


if __name__ == "__main__":
    unittest.main()
