"""After os.fork(), the child's samplers are orphaned and the library's lock
is new."""
from __future__ import annotations

import os
import threading
import weakref
from typing import TYPE_CHECKING

from . import _loading

if TYPE_CHECKING:
    from ._sampler import Sampler

# Every open sampler, for the fork handler.
_samplers: weakref.WeakSet[Sampler] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    # The child has only the thread that forked: a lock that another thread
    # held stays held for ever, and the driver's state is the parent's.
    _loading._library_lock = threading.Lock()
    for sampler in list(_samplers):
        sampler._orphan()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
