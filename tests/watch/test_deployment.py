"""What ships beside gpusampler-watch for Prometheus: the systemd unit, held
to systemd's own checks, and the rules, held to promtool over series that
the tool recorded from the simulated driver."""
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

    @case(timeout=120, platforms=linux_only)
    def test_promtool_tests_the_rules_on_recorded_series(self):
        promtool = self.need("promtool", "prometheus")
        # A minute of Prometheus' time per interval of the tool (4 samples
        # a stream). The device at place 1 reaches its busy stretch (36
        # samples of 94 %) in the second minute, the one at place 0 starts
        # idle, the one at place 2 is lost.
        start = (180 * 10000000 + 141) * 166000
        reports = self.recorded(12, DEVICES=3, LOST=2, START_US=start)
        series = {}
        for e in reports:
            for (name, pairs), value in e.series.items():
                if name.startswith("gpusampler_gpu_utilization_ratio") or \
                        name in ("gpusampler_figure_result",
                                 "gpusampler_device_lost"):
                    series.setdefault((name, pairs), []).append(value)
        lines = []
        for (name, pairs), values in sorted(series.items()):
            labels = ",".join('%s="%s"' % (k, v) for k, v in pairs)
            lines.append("      - series: '%s{job=\"gpusampler\",instance=\"gpu1\",%s}'\n"
                         "        values: '%s'" % (name, labels,
                                                   " ".join(repr(v) for v in values)))
        uuids = {dict(pairs)["pci_bus_id"]: dict(pairs)["uuid"]
                 for (_, pairs) in series}

        def at(name, place, minute):
            return series[(name, tuple(sorted({"uuid": uuids[bus(place)],
                                                "pci_bus_id": bus(place)}.items())))][minute]

        busy, idle, lost = 1, 0, 2
        self.assertEqual(uuids[bus(lost)], "")
        count = "gpusampler_gpu_utilization_ratio_count"
        total = "gpusampler_gpu_utilization_ratio_sum"
        # rate()/rate() over 5 minutes at 10m: what the scrapes from 5m to
        # 10m added, both ends in the window (Prometheus 2).
        mean = ((at(total, busy, 10) - at(total, busy, 5)) /
                (at(count, busy, 10) - at(count, busy, 5)))
        self.assertGreater(mean, 0.9)
        base = 'job="gpusampler",instance="gpu1"'

        def device(place):
            # An empty label is no label to Prometheus: the lost GPU's UUID.
            if uuids[bus(place)] == "":
                return 'pci_bus_id="%s"' % bus(place)
            return 'pci_bus_id="%s",uuid="%s"' % (bus(place), uuids[bus(place)])
        test = """rule_files:
  - %s
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
%s
      - series: 'up{job="gpusampler",instance="gpu1"}'
        values: '1 1 1 0 0 0 0 0 0 0 0 0'
      - series: 'node_textfile_mtime_seconds{file="/var/lib/node/gpusampler.prom",instance="n"}'
        values: '0 60 60 60 60 60 60 60 60 60 60 60'
    promql_expr_test:
      - expr: gpusampler:gpu_utilization_ratio:mean5m{%s}
        eval_time: 10m
        exp_samples:
          - labels: 'gpusampler:gpu_utilization_ratio:mean5m{%s,%s}'
            value: %r
    alert_rule_test:
      - eval_time: 11m
        alertname: GpuBusy
        exp_alerts:
          - exp_labels: {severity: warning, %s}
            exp_annotations:
              summary: "GPU %s (%s) on gpu1 is over 90 %% busy"
      - eval_time: 11m
        alertname: GpuMonitorDown
        exp_alerts:
          - exp_labels: {severity: warning, job: gpusampler, instance: gpu1}
            exp_annotations:
              summary: "gpusampler-watch on gpu1 does not answer"
      - eval_time: 2m
        alertname: GpuMonitorDown
        exp_alerts: []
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
      - eval_time: 2m
        alertname: GpuMonitorStale
        exp_alerts: []
      - eval_time: 3m
        alertname: GpuMonitorStale
        exp_alerts:
          - exp_labels: {severity: warning, file: /var/lib/node/gpusampler.prom, instance: n}
            exp_annotations:
              summary: "/var/lib/node/gpusampler.prom on n is no longer replaced"
""" % (self.rules(), "\n".join(lines), device(busy), base, device(busy), mean,
       yaml_labels(base + "," + device(busy)), uuids[bus(busy)], bus(busy),
       "\n".join("          - exp_labels: {severity: warning, %s, figure: %s}\n"
                 "            exp_annotations:\n"
                 "              summary: \"the %s figure of GPU  (%s) on gpu1 keeps "
                 "failing with result 4\""
                 % (yaml_labels(base + "," + device(lost)), figure, figure,
                    bus(lost))
                 for figure in ("gpu", "decoder", "memory")),
       yaml_labels(base + "," + device(lost)), bus(lost))
        self.assertLess(at(count, idle, 3) - at(count, idle, 0), 1)
        path = self.path("rules_test.yml")
        with open(path, "w", encoding="utf-8") as file:
            file.write(test)
        check = subprocess.run([promtool, "test", "rules", path],
                               capture_output=True, timeout=60, check=False)
        self.assertEqual(check.returncode, 0,
                         (check.stdout + check.stderr).decode() + test)


def yaml_labels(labels):
    """a="1",b="2" as the flow mapping a: "1", b: "2"."""
    pairs = (pair.split("=", 1) for pair in labels.split(","))
    return ", ".join("%s: %s" % (name, value) for name, value in pairs)
