"""The process ends cleanly while a door thread is still inside a request."""
from __future__ import annotations

import time

import harness
from harness import RELAY1


def test_stop_while_the_door_closing_report_is_in_flight(controller_factory, site):
    c = controller_factory(config=site.config(DOOROPENTIME={"sec": "1"}), workdir=site.workdir)
    c.wait_running()
    site.mgmt.clear()
    site.cid.ring("01055556666")
    site.mgmt.wait_for("updateDoorStatus", lambda r: r.form.get("f1") == "1",
                       timeout=5 * harness.slowdown())
    # The closing report hangs at the server, so it is still under way at exit.
    site.mgmt.fault_endpoints = {"updateDoorStatus"}
    site.mgmt.fault = ("delay", 20)
    c.wait_gpio(RELAY1, 0, timeout=5 * harness.slowdown())
    time.sleep(0.3)
    c.sigint()
    assert c.wait_exit(timeout=30 * harness.slowdown()) == 0
    assert c.find_lines("End!", stream="out")
    site.mgmt.fault = None
