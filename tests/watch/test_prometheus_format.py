"""gpusampler-watch --format prometheus as Prometheus reads it: the families
the docs promise, figures that aggregate exactly, idle engines at 0, series
that stay the same whatever fails, and what NVML says of each device."""
from prom_support import STATES, Exposition, docs_families, lint
from watch_fixture import WatchTest, case

def bus(place):
    """The bus id of the simulated device at `place` in PCI order, which
    the simulator's settings name (CUDA numbers them otherwise)."""
    return "0000:%02x:00.0" % (0x10 + place)


def simulator(**settings):
    return {"GPUSAMPLER_SIM_" + name: str(value)
            for name, value in settings.items()}


class PrometheusFormat(WatchTest):

    def exposition(self, count=1, interval="0.2", **settings):
        run = self.run_watch("--simulate", "--count", str(count), "--interval",
                             interval, "--format", "prometheus",
                             env=simulator(**settings))
        self.expect_success(run)
        return run.out

    @case()
    def test_docs_table_of_families(self):
        # The docs' table holds each family's type, labels and meaning as
        # the tool writes them.
        e = Exposition(self.exposition())
        written = {}
        for (series, pairs), _ in e.series.items():
            written.setdefault(e.family_of(series), set()).add(
                tuple(sorted(name for name, _ in pairs)))
        for family, label_sets in written.items():
            self.assertEqual(len(label_sets), 1, family)
        tool_table = {family: (e.types[family], label_sets.pop(),
                               e.helps[family])
                      for family, label_sets in written.items()}
        self.assertEqual(docs_families(), tool_table)
        for family, kind in e.types.items():
            self.assertEqual(family.endswith("_total"), kind == "counter",
                             family)

    @case(timeout=120)
    def test_promtool_accepts_every_state(self):
        promtool = self.need("promtool", "prometheus")
        for state, settings in STATES.items():
            with self.subTest(state):
                self.assertEqual(lint(promtool, self.exposition(**settings)), "")

    @case()
    def test_summary_sums_what_the_intervals_held(self):
        # The stepped clock makes the two runs read the same samples: the
        # summary's sum is the csv's count times mean, interval by interval.
        stepped = {"STEP_US": 166000}
        csv_run = self.run_watch("--simulate", "--count", "3", "--interval",
                                 "0.1", "--format", "csv",
                                 env=simulator(**stepped))
        self.expect_success(csv_run)
        rows = self.check_csv_rows(csv_run, 3, [0, 1])
        head = "# HELP gpusampler_build_info"
        last = head + self.exposition(count=3, interval="0.1",
                                      **stepped).split(head)[-1]
        e = Exposition(last)
        for figure in ("gpu", "decoder"):
            for device in (0, 1):
                counts = rows.numbers(figure + "_samples", device)
                means = [float(mean or 0) for mean in
                         rows.field(figure + "_mean", device)]
                name = "gpusampler_%s_utilization_ratio" % figure
                self.assertEqual(e.value(name + "_count", cuda_device=device),
                                 sum(counts))
                self.assertAlmostEqual(
                    e.value(name + "_sum", cuda_device=device),
                    sum(n * m for n, m in zip(counts, means)) / 100,
                    delta=0.01 * len(counts))

    @case()
    def test_idle_interval_reads_zero(self):
        e = Exposition(self.exposition(**STATES["idle"]))
        idle = bus(0)
        self.assertEqual(
            e.value("gpusampler_gpu_utilization_ratio_count", pci_bus_id=idle), 0)
        for name in ("gpusampler_gpu_utilization_mean_ratio",
                     "gpusampler_gpu_utilization_max_ratio"):
            self.assertEqual(e.value(name, pci_bus_id=idle), 0)
        self.assertEqual(
            e.value("gpusampler_figure_ok", pci_bus_id=idle, figure="gpu"), 1)

    @case()
    def test_failing_figures_change_values_not_series(self):
        healthy = Exposition(self.exposition(DEVICES=3))
        failing = Exposition(self.exposition(DEVICES=3, LOST=0, NO_DECODER=2))
        for name in ("gpusampler_figure_ok", "gpusampler_figure_result",
                     "gpusampler_gpu_utilization_ratio_count",
                     "gpusampler_gpu_utilization_ratio_sum"):
            self.assertEqual(set(healthy.values(name)),
                             set(failing.values(name)), name)
        lost, no_decoder = bus(0), bus(2)
        self.assertEqual(failing.value("gpusampler_figure_ok", pci_bus_id=lost,
                                       figure="memory"), 0)
        self.assertEqual(failing.value("gpusampler_figure_result",
                                       pci_bus_id=lost, figure="gpu"), 4)
        self.assertEqual(failing.value("gpusampler_figure_result",
                                       pci_bus_id=no_decoder, figure="decoder"), 5)
        self.assertEqual(failing.value("gpusampler_figure_ok",
                                       pci_bus_id=no_decoder, figure="memory"), 1)
        self.assertEqual(
            failing.values("gpusampler_gpu_utilization_mean_ratio",
                           pci_bus_id=lost), {})

    @case()
    def test_nvml_names_each_device_the_same_in_every_run(self):
        first = Exposition(self.exposition(DEVICES=3))
        again = Exposition(self.exposition(DEVICES=3))
        self.assertEqual(first.values("gpusampler_device_info"),
                         again.values("gpusampler_device_info"))
        infos = [dict(labels) for labels in first.values("gpusampler_device_info")]
        self.assertEqual(len(infos), 3)
        for label in ("pci_bus_id", "uuid", "name"):
            texts = {info[label] for info in infos}
            self.assertEqual(len(texts), 3, label)
            self.assertNotIn("", texts)
        (driver,) = first.values("gpusampler_driver_info")
        self.assertRegex(dict(driver)["version"], r"^\d+\.\d+")
        (build,) = first.values("gpusampler_build_info")
        self.assertRegex(dict(build)["version"], r"^\d+\.\d+\.\d+")

    @case()
    def test_refused_calls_leave_labels_empty_and_fail_nothing(self):
        # A lost GPU refuses its name and UUID; the others keep theirs.
        e = Exposition(self.exposition(DEVICES=2, LOST=1))
        (lost,) = e.values("gpusampler_device_info", pci_bus_id=bus(1))
        self.assertEqual((dict(lost)["uuid"], dict(lost)["name"]), ("", ""))
        (found,) = e.values("gpusampler_device_info", pci_bus_id=bus(0))
        self.assertTrue(dict(found)["uuid"].startswith("GPU-"))
        for figure in ("gpu", "decoder", "memory"):
            self.assertEqual(e.value("gpusampler_figure_ok", pci_bus_id=bus(0),
                                     figure=figure), 1)
