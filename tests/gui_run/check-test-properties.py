#!/usr/bin/env python3
"""Reads CTest's own listing of a build folder and checks what CTest will really apply to
the tests that share the machine where it cannot make private namespaces: those that open
an X display (labelled gui or xvfb, or run through gui-run.sh, xvfb-run or Xvfb) and those
whose program serves on the fixed loopback ports (the GUI tests' service, the updater
tests' update server). Every test labelled gui is labelled gui and xvfb and has a timeout;
a test that opens a display is labelled xvfb; a program on the fixed ports runs through
gui-run.sh (its own network where the machine can make one); where the GUI tests run one
at a time, every one of those tests holds the shared lock. A suite whose tests were never
discovered shows as <target>_NOT_BUILT and fails too.
  check-test-properties.py <ctest> <build folder> <serial ON|OFF> <expect gui tests ON|OFF>
  check-test-properties.py --self-test   (the rules against a table of made-up tests)"""
import json
import mmap
import os
import subprocess
import sys

LOCK = "lumoria_gui_session"
# Programs that open a display of the machine's (a session runner, an X server).
DISPLAY_RUNNERS = {"gui-run.sh", "xvfb-run", "Xvfb", "Xorg"}
# Symbols of the servers on fixed loopback ports (tests/gui/gui_support.hpp, the updater
# tests' update server), as a program built with them has them in its symbol table.
FIXED_PORT_SERVERS = (b"N3gui10TestServer", b"N11gui_updater12UpdateServer")


def on_fixed_ports(path, cache):
    """Whether the program at `path` has one of the fixed-port servers in it."""
    if path not in cache:
        found = False
        try:
            if os.path.isfile(path) and os.path.getsize(path) > 4:
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                            found = any(data.find(s) >= 0 for s in FIXED_PORT_SERVERS)
        except (OSError, ValueError):
            pass
        cache[path] = found
    return cache[path]


def faults_of(tests, serial, expect_gui, fixed_ports=None):
    """The faults of a CTest listing's tests; `fixed_ports(path)` says whether a program
    serves on the fixed ports."""
    cache = {}
    if fixed_ports is None:
        fixed_ports = lambda path: on_fixed_ports(path, cache)  # noqa: E731
    faults = []
    gui = 0
    for test in tests:
        name = test["name"]
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = props.get("LABELS", [])
        command = test.get("command", [])
        if name.endswith("_NOT_BUILT"):
            faults.append(f"{name}: its suite's tests were not discovered")
        runners = sorted({os.path.basename(a) for a in command} & DISPLAY_RUNNERS)
        ports = [a for a in command if fixed_ports(a)]
        if "gui" in labels:
            gui += 1
            if "xvfb" not in labels:
                faults.append(f"{name}: LABELS {labels} lacks xvfb")
            if not props.get("TIMEOUT"):
                faults.append(f"{name}: no TIMEOUT")
        if runners and "xvfb" not in labels:
            faults.append(f"{name}: runs {', '.join(runners)} but LABELS {labels} lacks xvfb")
        if ports and "gui-run.sh" not in runners:
            faults.append(f"{name}: {os.path.basename(ports[0])} serves on the fixed loopback ports"
                          " but does not run through tests/support/gui-run.sh")
        shares = "gui" in labels or "xvfb" in labels or runners or ports
        if serial and shares and LOCK not in props.get("RESOURCE_LOCK", []):
            why = f"LABELS {labels}" if "gui" in labels or "xvfb" in labels else \
                  f"runs {', '.join(runners)}" if runners else "serves on the fixed loopback ports"
            faults.append(f"{name}: {why} without RESOURCE_LOCK {LOCK}")
    if expect_gui and gui == 0:
        faults.append("no test is labelled gui")
    return faults, gui


def self_test():
    """Each made-up test, in the serial mode, and whether the rules find a fault in it."""
    def test(name, command, labels=None, timeout=180, lock=True):
        props = []
        if labels is not None:
            props.append({"name": "LABELS", "value": labels})
        if timeout:
            props.append({"name": "TIMEOUT", "value": timeout})
        if lock:
            props.append({"name": "RESOURCE_LOCK", "value": [LOCK]})
        return {"name": name, "command": command, "properties": props}

    gui_run = "/src/tests/support/gui-run.sh"
    suite = "/build/tests/gui/gui_tests"          # has the service's server in it
    plain = "/build/unit_tests"
    cases = [
        ("a GUI suite's test with its properties", test("a", [gui_run, suite, "--gtest_filter=A"], ["gui", "xvfb"]), False),
        ("a GUI suite's test without the lock", test("b", [gui_run, suite], ["gui", "xvfb"], lock=False), True),
        ("a gui test without xvfb", test("c", [gui_run, suite], ["gui"]), True),
        ("a gui test without a timeout", test("d", [gui_run, suite], ["gui", "xvfb"], timeout=0), True),
        ("an xvfb-run test without the lock", test("e", ["/usr/bin/xvfb-run", "-a", plain], ["dbus", "xvfb"], lock=False), True),
        ("an xvfb-run test not labelled xvfb", test("f", ["/usr/bin/xvfb-run", plain], ["dbus"]), True),
        ("a script given gui-run.sh, unlabelled and without the lock", test("g", ["/src/x.sh", gui_run], lock=False), True),
        ("the fixed ports without gui-run.sh", test("h", [suite, "--gtest_filter=A"], ["unit"]), True),
        ("the fixed ports in a unit test without the lock", test("i", [suite], ["unit"], lock=False), True),
        ("a unit test on the system's ports", test("j", [plain, "--gtest_filter=A"], ["unit"], lock=False), False),
        ("a suite never discovered", test("gui_tests_NOT_BUILT", [gui_run, suite], ["gui", "xvfb"]), True),
    ]
    wrong = []
    for what, t, faulty in cases:
        faults, _ = faults_of([t], True, False, fixed_ports=lambda p: p == suite)
        if bool(faults) != faulty:
            wrong.append(f"{what}: {'no fault found' if faulty else faults}")
    # Outside the serial mode the lock is not asked for.
    faults, _ = faults_of([test("k", [gui_run, suite], ["gui", "xvfb"], lock=False)], False, False,
                          fixed_ports=lambda p: p == suite)
    if faults:
        wrong.append(f"the lock asked for outside the serial mode: {faults}")
    faults, _ = faults_of([test("l", [plain], ["unit"])], False, True, fixed_ports=lambda p: False)
    if not faults:
        wrong.append("a listing without gui tests where they were expected passed")
    for w in wrong:
        print(f"check-test-properties --self-test: {w}", file=sys.stderr)
    if wrong:
        sys.exit(1)
    print(f"check-test-properties --self-test: ok ({len(cases) + 2} cases)")


def main():
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        return
    ctest, build, serial, expect_gui = sys.argv[1:5]
    serial = serial.upper() in ("ON", "1", "TRUE", "YES")
    expect_gui = expect_gui.upper() in ("ON", "1", "TRUE", "YES")
    listing = subprocess.run([ctest, "--test-dir", build, "-N", "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    faults, gui = faults_of(tests, serial, expect_gui)
    for fault in faults:
        print(f"check-test-properties: {fault}", file=sys.stderr)
    if faults:
        sys.exit(1)
    print(f"check-test-properties: ok ({gui} gui tests of {len(tests)}, serial {'ON' if serial else 'OFF'})")


main()
