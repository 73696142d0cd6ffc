"""Why CUDA shows no device, as the NVIDIA driver's modules answer."""
from __future__ import annotations

import ctypes
import os

from ._loading import DRIVER_MODULES, _load

_CUDA_NO_DEVICE = 100
_NVML_DRIVER_NOT_LOADED = 9


def _describe_driver(cuda_init: int, nvml_init: int, nvml_devices: int,
                     visible_devices_set: bool) -> str:
    if (cuda_init == _CUDA_NO_DEVICE and visible_devices_set
            and nvml_init == 0 and nvml_devices > 0):
        why = "CUDA_VISIBLE_DEVICES hides every device"
    elif nvml_init == _NVML_DRIVER_NOT_LOADED:
        why = ("the NVIDIA driver's libraries are installed but the driver "
               "is not running (NVML: Driver Not Loaded)")
    elif cuda_init == _CUDA_NO_DEVICE:
        why = "no NVIDIA GPU was found (CUDA: no device)"
    elif cuda_init != 0:
        why = "the CUDA driver did not start"
    else:
        why = "the CUDA driver started"
    return f"{why}; cuInit {cuda_init}, nvmlInit_v2 {nvml_init}"


def _ask_driver() -> tuple[int, str]:
    # cuInit's answer, and what it and NVML's init say, asked of the
    # modules that the library binds.
    _load()
    nvml = ctypes.CDLL(DRIVER_MODULES[0])
    cuda = ctypes.CDLL(DRIVER_MODULES[1])
    cuda_init = cuda.cuInit(0)
    nvml_init = nvml.nvmlInit_v2()
    devices = -1
    if nvml_init == 0:
        count = ctypes.c_uint()
        if (hasattr(nvml, "nvmlDeviceGetCount_v2")
                and nvml.nvmlDeviceGetCount_v2(ctypes.byref(count)) == 0):
            devices = count.value
        nvml.nvmlShutdown()
    return cuda_init, _describe_driver(
        cuda_init, nvml_init, devices, "CUDA_VISIBLE_DEVICES" in os.environ)


def driver_status() -> str:
    """Say why CUDA shows no device, as the NVIDIA driver's modules answer,
    with the codes of cuInit and nvmlInit_v2: "the NVIDIA driver's
    libraries are installed but the driver is not running (NVML: Driver Not
    Loaded); cuInit 100, nvmlInit_v2 9", "no NVIDIA GPU was found (CUDA: no
    device); ...", "CUDA_VISIBLE_DEVICES hides every device; ...", or "the
    CUDA driver started; cuInit 0, ..." when CUDA has devices.

    Raises what Sampler() raises when the library or the driver cannot be
    loaded.
    """
    return _ask_driver()[1]
