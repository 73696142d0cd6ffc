"""What ships beside gpusampler-watch for Prometheus: the systemd unit, held
to systemd's own checks, and the rules, held to promtool over series that
the tool recorded from the simulated driver."""
import math
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import urllib.request

from prom_support import Exposition
from watch_fixture import CONFIG, WatchTest, case, linux_only

# The highest exposure systemd-analyze may rate the unit.
MOST_EXPOSURE = 2.5


def bus(place):
    return "0000:%02x:00.0" % (0x10 + place)


class Unit(WatchTest):

    def installed_unit(self, folder="prefix"):
        prefix = self.path(folder)
        subprocess.run(["cmake", "--install", CONFIG["build_dir"], "--prefix",
                        prefix], check=True, capture_output=True, timeout=300)
        return prefix, os.path.join(prefix, "lib", "systemd", "system",
                                    "gpusampler-watch.service")

    @case(timeout=300, platforms=linux_only)
    def test_systemd_verifies_the_unit_and_rates_it_safe(self):
        # Installed under prefixes that systemd would read otherwise
        # unquoted (a space) or unescaped (% is its specifiers'), the unit
        # still names the installed tool: verify finds it executable.
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze not found (apt-get install systemd)")
        prefixes = {"plain": ("prefix", "prefix"),
                    "with_spaces": ("a prefix", "a prefix"),
                    "with_specifier_and_dollar": ("pre%dfix$HOME", "pre%%dfix$HOME")}
        for name, (folder, escaped) in prefixes.items():
            with self.subTest(name):
                prefix, unit = self.installed_unit(folder)
                with open(unit, encoding="utf-8") as text:
                    self.assertIn('ExecStart="%s/bin/gpusampler-watch" ' %
                                  os.path.join(os.path.dirname(prefix), escaped),
                                  text.read())
                verify = subprocess.run([analyze, "verify", unit],
                                        capture_output=True, timeout=120,
                                        check=False)
                self.assertEqual((verify.returncode, verify.stderr.decode()),
                                 (0, ""))
        security = subprocess.run([analyze, "security", "--offline=true", unit],
                                  capture_output=True, timeout=120, check=False)
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d)",
                          security.stdout.decode())
        self.assertTrue(found, security.stdout.decode() + security.stderr.decode())
        print("systemd-analyze security: %s" % found.group(1))
        self.assertLessEqual(float(found.group(1)), MOST_EXPOSURE)

    @case(platforms=linux_only)
    def test_the_unit_starts_the_tool_as_it_reads(self):
        # ExecStart's options, with an address, are the tool's; without one
        # the tool refuses at once with the code the unit does not restart.
        template = os.path.join(CONFIG["source_dir"], "tools",
                                "gpusampler-watch", "gpusampler-watch.service.in")
        with open(template, encoding="utf-8") as text:
            line = re.search(r"^ExecStart=\S+ (.*)$", text.read(), re.M).group(1)
        unit = self.read(template)
        self.assertIn("RestartPreventExitStatus=2", unit)
        # A driver not ready at boot: started again later, never so often
        # that systemd's start limit (5 in 10 s) gives up on the unit.
        restart = re.search(r"^RestartSec=(\d+)s$", unit, re.M)
        self.assertTrue(restart and int(restart.group(1)) >= 3, unit)
        self.assertRegex(unit, r"(?m)^After=.*\bnvidia-persistenced\.service\b")
        args = line.split()
        empty = [arg.replace("${GPUSAMPLER_WATCH_LISTEN}", "") for arg in args]
        run = self.run_watch("--simulate", "--count", "1", *empty)
        self.expect_refusal(run, "for --listen")
        with_address = [arg.replace("${GPUSAMPLER_WATCH_LISTEN}", "127.0.0.1:%d"
                                    % free_port()) for arg in args]
        with_address[with_address.index("--interval") + 1] = "0.1"
        run = self.run_watch("--simulate", "--count", "1", *with_address)
        self.expect_success(run)


# A user id in systemd's range for DynamicUser=, which no account has.
DYNAMIC_UID = 61999


class DropIn(WatchTest):
    """The documented drop-in that feeds node_exporter, in the folders
    systemd makes for it under DynamicUser=yes, read by Debian's
    node_exporter as its own user."""

    def layout(self, kind):
        """The textfile folder that node_exporter is pointed at, made as
        systemd makes it for a dynamic user, in a root of its own."""
        root = tempfile.mkdtemp(prefix="gpusampler-dropin-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        os.chmod(root, 0o755)
        if kind == "runtime_directory":
            # RuntimeDirectory=gpusampler-watch, RuntimeDirectoryMode=0755.
            folder = os.path.join(root, "run", "gpusampler-watch")
            os.makedirs(folder)
            os.chmod(os.path.dirname(folder), 0o755)
            os.chmod(folder, 0o755)
            os.chown(folder, DYNAMIC_UID, DYNAMIC_UID)
            return folder, folder, None
        # StateDirectory=gpusampler-watch: the folder below the 0700
        # /var/lib/private, and a link to it where the unit names it.
        lib = os.path.join(root, "var", "lib")
        private = os.path.join(lib, "private")
        folder = os.path.join(private, "gpusampler-watch")
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        os.chown(folder, DYNAMIC_UID, DYNAMIC_UID)
        link = os.path.join(lib, "gpusampler-watch")
        os.symlink("private/gpusampler-watch", link)
        # The service sees it through a mount of its own; others see 0700.
        return link, folder, private

    def write_report(self, folder):
        """One report written by the tool as the dynamic user, with the
        unit's umask, from a copy of the tool that user can reach (the
        clone may lie in root's 0700 home)."""
        def as_dynamic_user():
            os.setgroups([])
            os.setgid(DYNAMIC_UID)
            os.setuid(DYNAMIC_UID)
            os.umask(0o022)
        program, cwd = self.copy_tool_for_others()
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                             "--format", "prometheus", "--output",
                             os.path.join(folder, "gpusampler.prom"),
                             preexec=as_dynamic_user, program=program, cwd=cwd)
        self.expect_success(run)

    def scrape_node_exporter(self, textfiles):
        """What Debian's node_exporter, run as its own user with only the
        textfile collector, serves of `textfiles`."""
        user = pwd.getpwnam("prometheus")
        port = free_port()

        def as_prometheus():
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
        exporter = self.start(
            [CONFIG["node_exporter"], "--collector.disable-defaults",
             "--collector.textfile",
             "--collector.textfile.directory=" + textfiles,
             "--web.listen-address=127.0.0.1:%d" % port],
            stderr=self.path("node_exporter.log"), preexec=as_prometheus)
        scraped = []

        def scrape():
            if not exporter.running():
                self.fail("node_exporter ended:\n" +
                          self.read(self.path("node_exporter.log")))
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port,
                                            timeout=5) as answer:
                    scraped.append(answer.read().decode())
                    return True
            except OSError:
                return False
        self.wait_until(scrape, "node_exporter to answer", timeout=30, step=0.1)
        exporter.stop()
        return scraped[0]

    @case(timeout=120, platforms=linux_only)
    def test_node_exporter_reads_the_drop_ins_folder(self):
        if os.geteuid() != 0:
            self.skipTest("the dynamic user and node_exporter's need root")
        if not CONFIG.get("node_exporter"):
            self.skipTest("node_exporter not found "
                          "(apt-get install prometheus-node-exporter)")
        try:
            pwd.getpwnam("prometheus")
        except KeyError:
            self.skipTest("no prometheus user (apt-get install "
                          "prometheus-node-exporter)")
        # The documented RuntimeDirectory= is read; the StateDirectory= of
        # before lands below /var/lib/private, which node_exporter's user
        # cannot enter.
        cases = {"runtime_directory": True, "state_directory": False}
        for kind, readable in cases.items():
            with self.subTest(kind):
                textfiles, folder, private = self.layout(kind)
                if private:
                    os.chmod(private, 0o755)
                self.write_report(folder)
                if private:
                    os.chmod(private, 0o700)
                report = os.stat(os.path.join(folder, "gpusampler.prom"))
                self.assertEqual((report.st_uid, report.st_mode & 0o777),
                                 (DYNAMIC_UID, 0o644))
                scrape = self.scrape_node_exporter(textfiles)
                self.assertEqual("\nnode_textfile_scrape_error 0\n" in scrape,
                                 readable, scrape)
                self.assertEqual("\ngpusampler_figure_result{" in scrape,
                                 readable, scrape)

    @case(platforms=linux_only)
    def test_docs_drop_in_is_the_tested_one(self):
        # The drop-in that docs/monitor.md gives: the runtime folder, open
        # to node_exporter's user, and the tool's file in it.
        with open(CONFIG["monitor_doc"], encoding="utf-8") as doc:
            text = doc.read()
        drop_in = re.search(r"```ini\n(\[Service\]\n.*?)```", text, re.S).group(1)
        self.assertIn("\nRuntimeDirectory=gpusampler-watch\n", drop_in)
        self.assertIn("\nRuntimeDirectoryMode=0755\n", drop_in)
        self.assertNotIn("StateDirectory", drop_in)
        self.assertRegex(drop_in, r"--output /run/gpusampler-watch/\S+\.prom\n")
        self.assertIn("--collector.textfile.directory=/run/gpusampler-watch", text)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Rules(WatchTest):

    def rules(self):
        return os.path.join(CONFIG["source_dir"], "docs", "prometheus-rules.yml")

    @case(platforms=linux_only)
    def test_promtool_checks_the_rules(self):
        promtool = self.need("promtool", "prometheus")
        check = subprocess.run([promtool, "check", "rules", self.rules()],
                               capture_output=True, timeout=60, check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def recorded(self, intervals, **settings):
        """The tool's expositions of `intervals` intervals on the stepped
        clock, one per interval."""
        env = {"GPUSAMPLER_SIM_" + k: str(v) for k, v in settings.items()}
        env["GPUSAMPLER_SIM_STEP_US"] = "166000"
        run = self.run_watch("--simulate", "--count", str(intervals),
                             "--interval", "0.05", "--format", "prometheus",
                             env=env)
        self.expect_success(run)
        head = "# HELP gpusampler_build_info"
        return [Exposition(head + part) for part in run.out.split(head)[1:]]

    def promtool_test(self, body):
        """`promtool test rules` of the rules over a test file's `body`
        (from input_series on); fails with promtool's words."""
        promtool = self.need("promtool", "prometheus")
        test = ("rule_files:\n  - %s\nevaluation_interval: 1m\ntests:\n"
                "  - interval: 1m\n%s" % (self.rules(), body))
        path = self.path("rules_test.yml")
        with open(path, "w", encoding="utf-8") as file:
            file.write(test)
        check = subprocess.run([promtool, "test", "rules", path],
                               capture_output=True, timeout=60, check=False)
        self.assertEqual(check.returncode, 0,
                         (check.stdout + check.stderr).decode() + test)

    @case(timeout=120, platforms=linux_only)
    def test_promtool_tests_the_rules_on_recorded_series(self):
        # A minute of Prometheus' time per interval of the tool (4 samples
        # a stream). The device at place 1 is busy, the one at place 0
        # starts idle, the one at place 2 is lost and the one at place 3
        # has no decoder sampling: the lost GPU pages at once and its
        # figures fail, the GPU without a decoder pages for nothing.
        start = (180 * 10000000 + 141) * 166000
        reports = self.recorded(12, DEVICES=4, LOST=2, NO_DECODER=3,
                                START_US=start)
        kept = ("gpusampler_gpu_busy_seconds_total", "gpusampler_figure_result",
                "gpusampler_device_lost")
        series = {}
        for e in reports:
            for (name, pairs), value in e.series.items():
                if name in kept:
                    series.setdefault((name, pairs), []).append(value)
        uuids = {dict(pairs)["pci_bus_id"]: dict(pairs)["uuid"]
                 for (_, pairs) in series}
        busy, lost, no_decoder = 1, 2, 3
        self.assertEqual(uuids[bus(lost)], "")
        self.assertEqual(series[("gpusampler_figure_result", tuple(sorted(
            {"uuid": uuids[bus(no_decoder)], "pci_bus_id": bus(no_decoder),
             "figure": "decoder"}.items())))], [5] * 12)
        base = 'job="gpusampler",instance="gpu1"'

        def device(place):
            # An empty label is no label to Prometheus: the lost GPU's UUID.
            if uuids[bus(place)] == "":
                return 'pci_bus_id="%s"' % bus(place)
            return 'pci_bus_id="%s",uuid="%s"' % (bus(place), uuids[bus(place)])
        total = series[("gpusampler_gpu_busy_seconds_total", tuple(sorted(
            {"uuid": uuids[bus(busy)], "pci_bus_id": bus(busy)}.items())))]
        self.assertGreater(total[10], total[5])
        lines = []
        for (name, pairs), values in sorted(series.items()):
            labels = ",".join('%s="%s"' % (k, v) for k, v in pairs)
            lines.append("      - series: '%s{%s,%s}'\n        values: '%s'"
                         % (name, base, labels, " ".join(repr(v) for v in values)))
        failing = "\n".join(
            "          - exp_labels: {severity: warning, %s, figure: %s}\n"
            "            exp_annotations:\n"
            "              summary: \"the %s figure of GPU  (%s) on gpu1 keeps "
            "failing with result 4\"" % (yaml_labels(base + "," + device(lost)),
                                         figure, figure, bus(lost))
            for figure in ("gpu", "decoder", "memory"))
        self.promtool_test("""    input_series:
%s
    promql_expr_test:
      - expr: round(gpusampler:gpu_busy_ratio:rate5m{%s}, 0.000001)
        eval_time: 10m
        exp_samples:
          - labels: '{%s,%s}'
            value: %r
    alert_rule_test:
      - eval_time: 11m
        alertname: GpuFigureFailing
        exp_alerts:
%s
      - eval_time: 0m
        alertname: GpuLost
        exp_alerts:
          - exp_labels: {severity: critical, %s}
            exp_annotations:
              summary: "GPU  (%s) on gpu1 is lost"
      - eval_time: 11m
        alertname: GpuSamplesLost
        exp_alerts: []
""" % ("\n".join(lines), device(busy), base, device(busy),
       # rate() over 5m at 10m: what the scrapes from 5m to 10m added,
       # both ends in the window (Prometheus 2), rounded as round() does.
       math.floor((total[10] - total[5]) / 300 * 1e6 + 0.5) / 1e6, failing,
       yaml_labels(base + "," + device(lost)), bus(lost)))

    @case(timeout=120, platforms=linux_only)
    def test_promtool_pins_every_threshold_and_duration(self):
        # For each alert, series just past its threshold and just short of
        # it: the first fires exactly when its `for:` has passed, and not a
        # minute before; the second never. A threshold or duration changed
        # in the rules fails here.
        a = 'job="gpusampler",instance="gpu1",pci_bus_id="0000:10:00.0",uuid="GPU-a"'
        b = 'job="gpusampler",instance="gpu1",pci_bus_id="0000:11:00.0",uuid="GPU-b"'
        series = [
            # 0.905 and 0.895 busy: rate() over 5m is whole from 4m on, when
            # Prometheus extrapolates its first sample to the window's start.
            ("gpusampler_gpu_busy_seconds_total{%s}" % a, "1000+54.3x20"),
            ("gpusampler_gpu_busy_seconds_total{%s}" % b, "1000+53.7x20"),
            ("gpusampler_figure_result{%s,figure=\"gpu\"}" % a, "4x20"),
            ("gpusampler_figure_result{%s,figure=\"decoder\"}" % a, "5x20"),
            ("gpusampler_figure_result{%s,figure=\"memory\"}" % a, "0x20"),
            ("gpusampler_figure_result{%s,figure=\"gpu\"}" % b, "1x20"),
            ("gpusampler_device_lost{%s}" % a, "1x20"),
            ("gpusampler_device_lost{%s}" % b, "0x20"),
            ("gpusampler_gpu_lost_seconds_total{%s}" % a, "0 0 0 0.5x17"),
            ("gpusampler_decoder_lost_seconds_total{%s}" % b, "0x20"),
            ('up{job="gpusampler",instance="gpu1"}', "0x20"),
            ('up{job="gpusampler",instance="gpu2"}', "1x20"),
            # Files 46 s and 44 s old at every evaluation.
            ('node_textfile_mtime_seconds{file="a-gpusampler.prom",instance="n"}',
             "-46+60x20"),
            ('node_textfile_mtime_seconds{file="b-gpusampler.prom",instance="n"}',
             "-44+60x20"),
        ]
        a_labels = yaml_labels(a)
        b_labels = yaml_labels(b)
        alerts = {
            "GpuBusy": (8, 9, [(a_labels, "severity: warning",
                                 "GPU GPU-a (0000:10:00.0) on gpu1 is over 90 % busy")]),
            "GpuFigureFailing": (4, 5, [
                (a_labels + ", figure: gpu", "severity: warning",
                 "the gpu figure of GPU GPU-a (0000:10:00.0) on gpu1 keeps failing "
                 "with result 4"),
                (b_labels + ", figure: gpu", "severity: warning",
                 "the gpu figure of GPU GPU-b (0000:11:00.0) on gpu1 keeps failing "
                 "with result 1")]),
            "GpuLost": (None, 0, [(a_labels, "severity: critical",
                                   "GPU GPU-a (0000:10:00.0) on gpu1 is lost")]),
            "GpuSamplesLost": (2, 3, [
                (a_labels, "severity: warning",
                 "gpusampler-watch on gpu1 lost samples of GPU GPU-a (0000:10:00.0): "
                 "it was held up longer than the driver keeps them")]),
            "GpuMonitorDown": (0, 1, [("job: gpusampler, instance: gpu1",
                                       "severity: warning",
                                       "gpusampler-watch on gpu1 does not answer")]),
            "GpuMonitorStale": (0, 1, [("file: a-gpusampler.prom, instance: n",
                                        "severity: warning",
                                        "a-gpusampler.prom on n is no longer replaced")]),
        }
        tests = []
        for name, (before, fires, expected) in alerts.items():
            if before is not None:
                tests.append("      - eval_time: %dm\n        alertname: %s\n"
                             "        exp_alerts: []" % (before, name))
            body = "\n".join(
                "          - exp_labels: {%s, %s}\n            exp_annotations:\n"
                "              summary: \"%s\"" % (severity, labels, summary)
                for labels, severity, summary in expected)
            # When it fires, and still later: only the series past the
            # threshold. Lost samples page while they are in the last 10
            # minutes, no longer.
            later = 12 if name == "GpuSamplesLost" else 20
            if name == "GpuSamplesLost":
                tests.append("      - eval_time: 14m\n        alertname: %s\n"
                             "        exp_alerts: []" % name)
            for at in (fires, later):
                tests.append("      - eval_time: %dm\n        alertname: %s\n"
                             "        exp_alerts:\n%s" % (at, name, body))
        self.promtool_test("    input_series:\n%s\n    alert_rule_test:\n%s\n" % (
            "\n".join("      - series: '%s'\n        values: '%s'" % pair
                      for pair in series), "\n".join(tests)))


def yaml_labels(labels):
    """a="1",b="2" as the flow mapping a: "1", b: "2"."""
    pairs = (pair.split("=", 1) for pair in labels.split(","))
    return ", ".join("%s: %s" % (name, value) for name, value in pairs)
