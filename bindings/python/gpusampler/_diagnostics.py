"""The library's diagnostic lines, logged on the "gpusampler" logger."""
from __future__ import annotations

import ctypes
import logging
from typing import Optional

# The library's lines, each logged as a warning on the "gpusampler" logger.
_log = logging.getLogger("gpusampler")
_DIAGNOSTIC_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


def _log_line(context: Optional[int], line: Optional[bytes]) -> None:
    try:
        _log.warning("%s", (line or b"").decode("utf-8", "replace"))
    except Exception:  # an exception must not cross the library's frames
        pass


_log_line_c = _DIAGNOSTIC_HANDLER(_log_line)
