"""Paths the build hands over, and runs of programs on a chosen driver.

GPUSAMPLER_NVIDIA_DIR is the folder tests/nvidia/fetch-nvidia.sh unpacks
NVIDIA's user-space into; the other GPUSAMPLER_* variables name the build's
library folder, the simulator, the fakes and the test programs, and for a
cross build (arm64) the machine's library folder (GPUSAMPLER_DRIVER_TRIPLE)
and the emulator that runs the build's programs (GPUSAMPLER_EMULATOR, a
CMake list)."""
import os
import subprocess

NVIDIA_DIR = os.environ.get("GPUSAMPLER_NVIDIA_DIR", "")
TRIPLE = os.environ.get("GPUSAMPLER_DRIVER_TRIPLE") or "x86_64-linux-gnu"
REAL_DRIVER_DIR = os.path.join(NVIDIA_DIR, "usr/lib", TRIPLE,
                               "nvidia/current")
EMULATOR = [word for word in
            os.environ.get("GPUSAMPLER_EMULATOR", "").split(";") if word]
PYNVML_DIR = os.path.join(NVIDIA_DIR, "usr/lib/python3/dist-packages")
SOURCE_DIR = os.environ.get("GPUSAMPLER_SOURCE_DIR", "")
LIBRARY_DIR = os.environ.get("GPUSAMPLER_LIBRARY_DIR", "")
SIMULATOR_DIR = os.environ.get("GPUSAMPLER_SIMULATOR_DIR", "")
FAKES_DIR = os.environ.get("GPUSAMPLER_FAKES_DIR", "")
WORK_DIR = os.environ.get("GPUSAMPLER_WORK_DIR", "")
PYTHON_PACKAGE_DIR = os.path.join(SOURCE_DIR, "bindings", "python")

DRIVERS = {"real": REAL_DRIVER_DIR, "simulator": SIMULATOR_DIR,
           "fakes": FAKES_DIR}


def program(name):
    return os.environ.get("GPUSAMPLER_" + name.upper(), "")


def ours(name):
    """The command that runs the build's program `name`: under the
    emulator, if the build has one."""
    return EMULATOR + [program(name)]


def environment(driver_dir, **settings):
    """The caller's environment with `driver_dir` and the built library on
    the loader's path, every import bound at load, none of the caller's
    simulator or CUDA settings, and `settings` added."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("GPUSAMPLER_SIM_")
           and k not in ("CUDA_DEVICE_ORDER", "CUDA_VISIBLE_DEVICES",
                         "LD_LIBRARY_PATH", "PYTHONPATH")}
    env["LD_LIBRARY_PATH"] = driver_dir + ":" + LIBRARY_DIR
    env["LD_BIND_NOW"] = "1"
    env.update({k: str(v) for k, v in settings.items()})
    return env


def run(command, env, timeout=120, cwd=None):
    done = subprocess.run(command, env=env, capture_output=True, text=True,
                          timeout=timeout, cwd=cwd, check=False)
    return done.returncode, done.stdout, done.stderr
