"""Which GPIO chip the controller claims its lines on. With [GPIO] chip left
out or set to auto it takes the header chip by its label (pinctrl-rp1, else
pinctrl-bcm2711, else pinctrl-bcm2835, else the chip gpiochip4) and prints its
choice; a chip named in config.ini is used as it stands, and one that does not
exist fails the start-up as before. The fake chip offers one chip under the
name FAKEGPIOD_CHIP with the label FAKEGPIOD_LABEL."""
from __future__ import annotations

import time

import pytest

import harness

OFFSETS = {27, 2, 3, 14, 15, 4}
NOT_FOUND = "no chip labelled pinctrl-rp1, pinctrl-bcm2711 or pinctrl-bcm2835"

# (id, [GPIO] chip (None: no key), fake chip name, fake label,
#  the choice printed, whether the lines are claimed)
CASES = [
    ("pi5-current-kernel-no-key", None, "gpiochip0", "pinctrl-rp1",
     "GPIO chip: gpiochip0 (labelled pinctrl-rp1)", True),
    ("pi5-auto", "auto", "gpiochip0", "pinctrl-rp1",
     "GPIO chip: gpiochip0 (labelled pinctrl-rp1)", True),
    ("empty-value-is-auto", "", "gpiochip0", "pinctrl-rp1",
     "GPIO chip: gpiochip0 (labelled pinctrl-rp1)", True),
    ("pi4", "auto", "gpiochip0", "pinctrl-bcm2711",
     "GPIO chip: gpiochip0 (labelled pinctrl-bcm2711)", True),
    ("pi3", "auto", "gpiochip2", "pinctrl-bcm2835",
     "GPIO chip: gpiochip2 (labelled pinctrl-bcm2835)", True),
    ("no-known-label-falls-back", "auto", "gpiochip4", "gpio-sim",
     f"GPIO chip: gpiochip4 ({NOT_FOUND})", True),
    ("no-known-label-no-gpiochip4", "auto", "gpiochip0", "gpio-sim",
     f"GPIO chip: gpiochip4 ({NOT_FOUND})", False),
    # A named chip is not second-guessed by the label search.
    ("named-chip-used-as-it-stands", "gpiochip4", "gpiochip0", "pinctrl-rp1",
     "GPIO chip: gpiochip4 (named in config.ini)", False),
    ("named-chip-missing", "gpiochip7", "gpiochip4", "pinctrl-rp1",
     "GPIO chip: gpiochip7 (named in config.ini)", False),
    ("named-chip-present", "gpiochip0", "gpiochip0", "gpio-sim",
     "GPIO chip: gpiochip0 (named in config.ini)", True),
]


def wait_claims(c: harness.Controller, timeout: float) -> list[harness.Event]:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        requests = [e for e in c.gpio_events() if e.kind == "request"]
        if {e.offset for e in requests} >= OFFSETS:
            return requests
        assert c.running(), c.transcript()
        time.sleep(0.1)
    raise AssertionError(f"lines not claimed within {timeout} s\n{c.transcript()}")


@pytest.mark.parametrize("setting, name, label, said, claims",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_gpio_chip_choice(controller_factory, setting, name, label, said, claims):
    slow = harness.slowdown()
    cfg = harness.loopback_config(GPIO__chip=setting)
    if setting is None:
        cfg.pop("GPIO")
    c = controller_factory(cfg, env={"FAKEGPIOD_CHIP": name, "FAKEGPIOD_LABEL": label})
    line = c.wait_line("GPIO chip:", stream="out", timeout=30 * slow)
    assert line.text == said, c.transcript()
    if claims:
        requests = wait_claims(c, 15 * slow)
        assert len(requests) == len(OFFSETS), requests
        assert not c.find_lines("Open chip failed", stream="err")
        c.kill()
    else:
        assert c.wait_exit(timeout=30 * slow) == 1, c.transcript()
        chip = said.split()[2]
        assert [l.text for l in c.err_lines() if "chip" in l.text] == [
            "Open chip failed: No such file or directory",
            f"start failed: GPIO chip {chip} cannot be opened (No such file or directory); set [GPIO] chip in "
            f"{c.workdir}/config.ini to a chip that gpiodetect lists, owned by group gpio (ls -l /dev/gpiochip*)"]
        assert c.gpio_events() == []
    # Said once, whatever the outcome.
    out = [l.text for l in c.out_lines()]
    assert out.count(said) == 1, out
