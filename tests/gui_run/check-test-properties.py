#!/usr/bin/env python3
"""Reads CTest's own listing of a build folder and checks what CTest will really apply to
the GUI tests: every test labelled gui is labelled gui and xvfb and has a timeout; where
the GUI tests run one at a time, every test labelled gui or xvfb holds the shared lock
(they share the machine's test ports and displays). A suite whose tests were never
discovered shows as <target>_NOT_BUILT and fails too.
  check-test-properties.py <ctest> <build folder> <serial ON|OFF> <expect gui tests ON|OFF>"""
import json
import subprocess
import sys

LOCK = "lumoria_gui_session"

ctest, build, serial, expect_gui = sys.argv[1:5]
serial = serial.upper() in ("ON", "1", "TRUE", "YES")
expect_gui = expect_gui.upper() in ("ON", "1", "TRUE", "YES")
listing = subprocess.run([ctest, "--test-dir", build, "-N", "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
tests = json.loads(listing)["tests"]

faults = []
gui = 0
for test in tests:
    name = test["name"]
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    labels = props.get("LABELS", [])
    if name.endswith("_NOT_BUILT"):
        faults.append(f"{name}: its suite's tests were not discovered")
    if "gui" in labels:
        gui += 1
        if "xvfb" not in labels:
            faults.append(f"{name}: LABELS {labels} lacks xvfb")
        if not props.get("TIMEOUT"):
            faults.append(f"{name}: no TIMEOUT")
    if serial and ("gui" in labels or "xvfb" in labels) and LOCK not in props.get("RESOURCE_LOCK", []):
        faults.append(f"{name}: LABELS {labels} without RESOURCE_LOCK {LOCK}")

if expect_gui and gui == 0:
    faults.append("no test is labelled gui")
for fault in faults:
    print(f"check-test-properties: {fault}", file=sys.stderr)
if faults:
    sys.exit(1)
print(f"check-test-properties: ok ({gui} gui tests of {len(tests)}, serial {'ON' if serial else 'OFF'})")
