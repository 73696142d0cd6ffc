"""When the library finds no CUDA device, the tool says why, as the
driver's modules answer: one line with the reason and both codes, exit 1,
nothing on standard output."""
from watch_fixture import WatchTest, case, linux_only

PREFIX = "gpusampler-watch: no CUDA devices found: "
NOT_RUNNING = ("the NVIDIA driver's libraries are installed but the driver "
               "is not running (NVML: Driver Not Loaded)")
NO_GPU = "no NVIDIA GPU was found (CUDA: no device)"
HIDDEN = "CUDA_VISIBLE_DEVICES hides every device"


class DriverStatus(WatchTest):

    def expect_reason(self, env, reason):
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                             env=env)
        if run.rc != 1 or run.out != "" or run.err_lines != [PREFIX + reason]:
            self.fail_run(run, "one line: " + PREFIX + reason)

    @case()
    def test_libraries_without_the_kernel_driver(self):
        self.expect_reason({"GPUSAMPLER_SIM_NO_KERNEL_DRIVER": "1"},
                           NOT_RUNNING + "; cuInit 100, nvmlInit_v2 9")

    @case()
    def test_machine_without_a_device(self):
        self.expect_reason({"GPUSAMPLER_SIM_DEVICES": "0"},
                           NO_GPU + "; cuInit 100, nvmlInit_v2 0")

    @case()
    def test_visible_devices_hiding_all(self):
        self.expect_reason({"CUDA_VISIBLE_DEVICES": "-1"},
                           HIDDEN + "; cuInit 100, nvmlInit_v2 0")

    @case(platforms=linux_only)
    def test_visible_devices_empty(self):
        # Windows has no empty variables.
        self.expect_reason({"CUDA_VISIBLE_DEVICES": ""},
                           HIDDEN + "; cuInit 100, nvmlInit_v2 0")

    @case()
    def test_devices_hidden_on_a_machine_without_any(self):
        # Nothing to hide: the machine's own reason.
        self.expect_reason({"CUDA_VISIBLE_DEVICES": "0",
                            "GPUSAMPLER_SIM_DEVICES": "0"},
                           NO_GPU + "; cuInit 100, nvmlInit_v2 0")
