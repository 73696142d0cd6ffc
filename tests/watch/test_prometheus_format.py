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
                on_bus = rows.field("bus_id", device)[0]
                self.assertEqual(e.value(name + "_count", pci_bus_id=on_bus),
                                 sum(counts))
                self.assertAlmostEqual(
                    e.value(name + "_sum", pci_bus_id=on_bus),
                    sum(n * m for n, m in zip(counts, means)) / 100,
                    delta=0.01 * len(counts))

    @case()
    def test_busy_seconds_hold_to_the_record(self):
        # The stepped clock moves one sample period at each call: what the
        # tool counts from the end of the first interval on (where the
        # simulator's record starts) is the record's busy seconds, each
        # sample's value times its period, in the counters and in the csv's
        # busy shares times their intervals' seconds. The device at place 2
        # has no decoder sampling: its GPU is counted all the same.
        settings = {"DEVICES": 3, "NO_DECODER": 2, "STEP_US": 166000}
        intervals = 12

        def record_of(run_args):
            record = self.path("record.txt")
            env = simulator(RECORD=self.tool_path(record), **settings)
            run = self.run_watch("--simulate", "--count", str(intervals),
                                 "--interval", "0.05", *run_args, env=env)
            self.expect_success(run)
            busy = {}
            for line in self.read(record).splitlines():
                fields = dict(item.split("=", 1) for item in line.split())
                busy[(fields["bus"], fields["stream"])] = float(fields["busy_seconds"])
            return run, busy
        run, truth = record_of(("--format", "prometheus"))
        head = "# HELP gpusampler_build_info"
        reports = [Exposition(head + part) for part in run.out.split(head)[1:]]
        self.assertEqual(len(reports), intervals)
        first, last = reports[0], reports[-1]
        for (bus_id, stream), seconds in truth.items():
            name = "gpusampler_%s_busy_seconds_total" % stream
            with self.subTest(bus=bus_id, stream=stream):
                counted = (last.value(name, pci_bus_id=bus_id) -
                           first.value(name, pci_bus_id=bus_id))
                self.assertAlmostEqual(counted, seconds, delta=1e-5)
        self.assertGreater(truth[(bus(2), "gpu")], 0)
        self.assertEqual(truth[(bus(2), "decoder")], 0)
        self.assertGreater(truth[(bus(0), "decoder")] + truth[(bus(1), "decoder")], 0)
        for e in reports:
            self.assertEqual(e.value("gpusampler_figure_result", pci_bus_id=bus(2),
                                     figure="decoder"), 5)
            self.assertEqual(e.value("gpusampler_figure_result", pci_bus_id=bus(2),
                                     figure="gpu"), 0)

        run, truth_again = record_of(("--format", "csv"))
        self.assertEqual(truth_again, truth)
        rows = self.check_csv_rows(run, intervals, [0, 1, 2])
        for device in (0, 1, 2):
            on_bus = rows.field("bus_id", device)[0]
            seconds = [float(s) for s in rows.field("seconds", device)]
            for stream in ("gpu", "decoder"):
                shares = rows.field(stream + "_busy", device)
                if on_bus == bus(2) and stream == "decoder":
                    self.assertEqual(set(shares), {""})
                    continue
                # The csv's seconds have 3 decimals: up to 1 % off in an
                # interval of 50 ms.
                shown = sum(float(share) / 100 * length for share, length
                            in zip(shares[1:], seconds[1:]))
                self.assertAlmostEqual(shown, truth[(on_bus, stream)],
                                       delta=0.011 * truth[(on_bus, stream)] + 0.001)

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
            e.value("gpusampler_figure_result", pci_bus_id=idle, figure="gpu"), 0)

    @case()
    def test_failing_figures_change_values_not_series(self):
        # The same series whatever fails, and each failure its own value: a
        # lost GPU fails with Failure and is told lost, a GPU without
        # decoder sampling answers MetricNotSupported, and neither is lost.
        healthy = Exposition(self.exposition(DEVICES=3))
        failing = Exposition(self.exposition(DEVICES=3, LOST=0, NO_DECODER=2))
        lost, no_decoder, fine = bus(0), bus(2), bus(1)

        def by_bus(e, name):
            return {(dict(labels)["pci_bus_id"], dict(labels).get("figure"))
                    for labels in e.values(name)}
        for name in ("gpusampler_figure_result", "gpusampler_device_lost",
                     "gpusampler_gpu_utilization_ratio_count",
                     "gpusampler_gpu_utilization_ratio_sum"):
            self.assertEqual(by_bus(healthy, name), by_bus(failing, name), name)
        cases = [
            ("gpusampler_figure_result", lost, "gpu", 4),
            ("gpusampler_figure_result", lost, "memory", 4),
            ("gpusampler_figure_result", no_decoder, "decoder", 5),
            ("gpusampler_figure_result", no_decoder, "memory", 0),
            ("gpusampler_figure_result", fine, "gpu", 0),
            ("gpusampler_device_lost", lost, None, 1),
            ("gpusampler_device_lost", no_decoder, None, 0),
            ("gpusampler_device_lost", fine, None, 0),
        ]
        for name, device, figure, expected in cases:
            with self.subTest(name=name, device=device, figure=figure):
                labels = {"pci_bus_id": device}
                if figure:
                    labels["figure"] = figure
                self.assertEqual(failing.value(name, **labels), expected)
        self.assertEqual(
            failing.values("gpusampler_gpu_utilization_mean_ratio",
                           pci_bus_id=lost), {})

    @case()
    def test_renumbering_makes_no_new_series(self):
        # CUDA numbers the same three devices otherwise, or shows two of
        # them: every data series of a device that stays is the one it had,
        # and only device_info says which ordinal it now has.
        def data_series(e):
            return {(name, pairs) for (name, pairs) in e.series
                    if name.startswith("gpusampler_") and
                    name != "gpusampler_device_info"}

        def ordinals(e):
            return {dict(pairs)["pci_bus_id"]: dict(pairs)["cuda_device"]
                    for pairs in e.values("gpusampler_device_info")}
        default = Exposition(self.exposition(DEVICES=3))
        cases = {
            "by_bus_id": ({"CUDA_DEVICE_ORDER": "PCI_BUS_ID"}, [0, 1, 2]),
            "two_visible": ({"CUDA_VISIBLE_DEVICES": "2,0"}, [0, 1]),
        }
        for name, (numbering, places) in cases.items():
            with self.subTest(name):
                env = simulator(DEVICES=3)
                env.update(numbering)
                run = self.run_watch("--simulate", "--count", "1", "--interval",
                                     "0.2", "--format", "prometheus", env=env)
                self.expect_success(run)
                renumbered = Exposition(run.out)
                stays = {bus(place) for place in places}
                kept = {(n, p) for (n, p) in data_series(default)
                        if dict(p).get("pci_bus_id", bus(places[0])) in stays}
                self.assertEqual(data_series(renumbered), kept)
                self.assertNotEqual(ordinals(renumbered),
                                    {b: o for b, o in ordinals(default).items()
                                     if b in stays})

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
            self.assertEqual(e.value("gpusampler_figure_result",
                                     pci_bus_id=bus(0), figure=figure), 0)
