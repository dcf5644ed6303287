"""The crash-state explorer: every state a power cut could leave on disk
during a real run of setup, each checked for a lost or torn file.

Its persistence model, its check and its controls are described in
docs/durability.md; how to run it is in __main__.py. The names below are the
ones its test (tests/crash_states_test.py) reaches for.
"""

from .controls import CONTROLS
from .explore import explore
from .model import tried_lengths
from .replay import DIRECTORY, Recorder
from .run import check_ending, make_tree, replay_recorded
from .trace import AT_FDCWD, ModelError, fd_arg, parse_trace, string_arg

__all__ = [
    "AT_FDCWD", "CONTROLS", "DIRECTORY", "ModelError", "Recorder", "check_ending", "make_tree", "replay_recorded", "explore", "fd_arg",
    "parse_trace", "string_arg", "tried_lengths",
]
