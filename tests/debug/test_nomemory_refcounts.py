"""The allocation-failure sweeps again under the debug interpreters, where the sweep of each
call also finds the reference total unchanged from one whole sweep to the next."""

import sys

import pytest

if not hasattr(sys, "gettotalrefcount"):
    pytest.skip("needs a debug interpreter (tools/test runs these with /opt/venv-3.1xd)",
                allow_module_level=True)

from test_nomemory import (  # noqa: E402,F401
    test_an_argument_error_under_failing_allocations,
    test_each_allocation_of_a_call_failing_in_turn,
    test_each_allocation_of_an_execution_failing_in_turn,
)
