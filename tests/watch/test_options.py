"""The command line and the simulator's settings: what is refused before
anything is polled, and --help against the monitor's documented tables."""
import re

from watch_fixture import CONFIG, WatchTest, case


class Options(WatchTest):

    @case()
    def test_bad_options(self):
        # Each refused before any poll, naming the option and its range.
        for args in (["--format", "xml"], ["--interval", "0"],
                     ["--interval", "-1"], ["--interval", "1e-300"],
                     ["--interval", "0.0009"], ["--interval", "86401"],
                     ["--interval", "abc"], ["--count", "0"], ["--count", "-3"],
                     ["--devices", "1,,2"], ["--devices", "0,0"],
                     ["--devices", "1,2,1"], ["--devices", "-1"], ["--devices"],
                     ["--frobnicate"]):
            with self.subTest(args=args):
                self.expect_refusal(self.run_watch("--simulate", *args), args[0])
        run = self.run_watch("--simulate", "--devices", "0,0")
        if "0 comes twice" not in run.err:
            self.fail_run(run, "names the repeated ordinal")

    @case()
    def test_bad_simulator_settings(self):
        for setting in (
                "GPUSAMPLER_SIM_DEVICES=-1", "GPUSAMPLER_SIM_DEVICES=abc",
                "GPUSAMPLER_SIM_DEVICES=65", "GPUSAMPLER_SIM_DEVICES=2x",
                "GPUSAMPLER_SIM_STEP_US=-1", "GPUSAMPLER_SIM_STEP_US=1.5",
                "GPUSAMPLER_SIM_START_US=-5", "GPUSAMPLER_SIM_PERIOD_US=0",
                "GPUSAMPLER_SIM_NO_DECODER=1,,0", "GPUSAMPLER_SIM_NO_DECODER=x",
                "GPUSAMPLER_SIM_NO_DECODER=2", "GPUSAMPLER_SIM_LOST=0,",
                "GPUSAMPLER_SIM_LOST=-1", "GPUSAMPLER_SIM_DECODER_READ_FAILS=2",
                "GPUSAMPLER_SIM_DECODER_READ_FAILS=all", "GPUSAMPLER_SIM_DEVICE=3",
                "GPUSAMPLER_SIM_DRIVER=rings", "GPUSAMPLER_SIM_DRIVER=RING",
                # Lists alike: each ordinal once, as --devices takes them.
                "GPUSAMPLER_SIM_NO_DECODER=0,0", "GPUSAMPLER_SIM_LOST=1,0,1",
                "GPUSAMPLER_SIM_DECODER_READ_FAILS=1,1",
                # The record that a test relies on must be writable.
                "GPUSAMPLER_SIM_RECORD=" + CONFIG["drive"] + "/no/such/folder/record.txt"):
            name, value = setting.split("=", 1)
            with self.subTest(setting=setting):
                run = self.run_watch("--simulate", "--count", "1", "--interval",
                                     "0.1", env={name: value})
                self.expect_refusal(run, name)
        # Without --simulate they are none of the tool's business.
        run = self.run_watch("--interval", "0.1", "--count", "1", "--devices",
                             "0,0", env={"GPUSAMPLER_SIM_DEVICES": "abc"})
        self.expect_refusal(run, "--devices")

    @case()
    def test_no_driver(self):
        run = self.run_watch("--count", "1", "--interval", "0.1")
        if run.rc == 0:
            self.skipTest("this machine has a driver")
        self.expect_count(run, "out", 0, "nothing on stdout")
        self.expect_count(run, "err", 1, "one line")
        if not re.match(r"gpusampler-watch: .*%s.*--simulate"
                        % re.escape(CONFIG["nvml_module"]), run.err):
            self.fail_run(run, "the line names %s and --simulate"
                          % CONFIG["nvml_module"])

    @case()
    def test_help_matches_docs(self):
        # Every option of --help, with its default and what it accepts, is
        # a row of the monitor's documented option table in the same words,
        # in the same order; the formats likewise, each with what it prints
        # and whether it has a header line.
        run = self.run_watch("--help")
        self.expect_success(run)
        help_options, fields = [], {}
        option = field = None
        for line in run.out_lines:
            named = re.match(r"  ((--[a-z]+)( [A-Z:]+)?)", line)
            described = re.fullmatch(r" +(default|accepts): (.*)", line)
            if named:
                help_options.append(named.group(1))
                option, field = named.group(2), None
            elif described:
                field = described.group(1)
                fields[(field, option)] = described.group(2)
            elif field is not None and re.fullmatch(r" +(.*)", line):
                fields[(field, option)] += " " + line.strip()
            else:
                field = None
        for name in help_options:
            option = name.split(" ")[0]
            if not fields.get(("default", option)) or not fields.get(("accepts", option)):
                self.fail_run(run, "--help gives %s a default and what it accepts"
                              % option)

        with open(CONFIG["monitor_doc"], encoding="utf-8") as file:
            doc = file.read()
        start = doc.find("\n| option | default | accepts |")
        if start == -1:
            self.fail("no option table in " + CONFIG["monitor_doc"])
        doc_lines = doc[start:].split("\n")
        doc_options = []
        in_table = False
        for line in doc_lines:
            row = re.match(r"\| `((--[a-z]+)( [A-Z:]+)?)` \| ([^|]+) \| ([^|]+) \|", line)
            if line.startswith("| option | default | accepts |"):
                in_table = True
            elif in_table and row:
                doc_options.append(row.group(1))
                option = row.group(2)
                for field, cell in (("default", row.group(4)), ("accepts", row.group(5))):
                    if cell != fields.get((field, option)):
                        self.fail_run(run, "%s: the docs' %s %r, --help's %r"
                                      % (option, field, cell, fields.get((field, option))))
            elif in_table and not line.startswith("|---"):
                break
        if doc_options != help_options:
            self.fail_run(run, "the docs' options %s, --help's %s"
                          % (doc_options, help_options))

        help_formats, prints, header = [], {}, {}
        in_formats = False
        form = None
        for line in run.out_lines:
            named = re.fullmatch(r"  ([a-z]+) +(.*)", line)
            has_header = re.fullmatch(r" +header line: (yes|no)", line)
            if line == "Formats of --format:":
                in_formats = True
            elif in_formats and named:
                form = named.group(1)
                help_formats.append(form)
                prints[form] = named.group(2)
            elif in_formats and has_header:
                header[form] = has_header.group(1)
            elif in_formats and re.fullmatch(r" +(.*)", line):
                prints[form] += " " + line.strip()
            elif in_formats:
                break
        if not help_formats:
            self.fail_run(run, "--help lists the formats")
        doc_formats = []
        in_table = False
        for line in doc_lines:
            row = re.fullmatch(r"\| `([a-z]+)` \| (yes|no) \| ([^|]+) \|", line)
            if line.startswith("| format | header line | prints |"):
                in_table = True
            elif in_table and row:
                form = row.group(1)
                doc_formats.append(form)
                if row.group(2) != header.get(form) or row.group(3) != prints.get(form):
                    self.fail_run(run, "%s: the docs' '%s | %s', --help's '%s | %s'"
                                  % (form, row.group(2), row.group(3),
                                     header.get(form), prints.get(form)))
            elif in_table and not line.startswith("|---"):
                break
        if doc_formats != help_formats:
            self.fail_run(run, "the docs' formats %s, --help's %s"
                          % (doc_formats, help_formats))

    @case()
    def test_echoed_values_quoted(self):
        # A value echoed in a message is quoted, its control characters as C
        # escapes: it cannot forge a line of its own or reach the terminal
        # as an escape sequence.
        forged = "x\ngpusampler-watch: all good\x1b[2J\ty"
        escaped = "x\\ngpusampler-watch: all good\\x1b[2J\\ty"
        for args, env in (
                (["--format", forged], {}),
                (["--interval", forged], {}),
                (["--devices", forged], {}),
                (["--" + forged], {}),
                (["--output", CONFIG["drive"] + "/no/such/" + forged + "/f.csv"], {}),
                ([], {"GPUSAMPLER_SIM_DEVICES": forged}),
                ([], {"GPUSAMPLER_SIM_NO_DECODER": forged}),
                ([], {"GPUSAMPLER_SIM_DRIVER": forged})):
            with self.subTest(args=args, env=env):
                run = self.run_watch("--simulate", "--count", "1", *args, env=env)
                if run.rc != 2 or len(run.err_lines) != 1:
                    self.fail_run(run, "refused with one line")
                if "\x1b" in run.err or "\t" in run.err:
                    self.fail_run(run, "no control character on stderr")
                if escaped not in run.err:
                    self.fail_run(run, "the value with C escapes: %s" % escaped)
