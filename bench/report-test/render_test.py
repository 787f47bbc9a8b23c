#!/usr/bin/env python3
"""The report's renderers and the check of the benchmarks' JSON, on a fixture.

The fixture holds the results of one earlier run: the medians of Google
Benchmark's JSON, and the JSON of the real-ban and capacity programs
(docs/benchmark-json.md).  expected/ holds what the renderers made of them
when they still read the programs' text output, but for the raw file's name.
"""

import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "..", "scripts"))
PLOTS = ("ban-file-cost.dat", "ban-rule-cost.dat", "ban-cost-backends.dat")


def run(*args):
    return subprocess.run([sys.executable] + list(args), capture_output=True,
                          text=True, timeout=60)


def render(work, real_ban, capacity):
    """The report and its plots' data, rendered into work."""
    performance = run(
        os.path.join(SCRIPTS, "render-performance-report"),
        "--benchmarks", os.path.join(HERE, "benchmarks.json"),
        "--real-ban", real_ban, "--scratch-fs", "ext4", "--commit", "fixture",
        "--machine", "a test machine",
        "--plot-data", os.path.join(work, PLOTS[0]),
        "--output", os.path.join(work, "performance.md"))
    if performance.returncode != 0:
        raise AssertionError(performance.stderr)
    section = run(
        os.path.join(SCRIPTS, "render-capacity-report"),
        "--capacity", capacity,
        "--benchmarks", os.path.join(HERE, "benchmarks.json"),
        "--plot-data", os.path.join(work, PLOTS[1]),
        "--backends-plot-data", os.path.join(work, PLOTS[2]))
    if section.returncode != 0:
        raise AssertionError(section.stderr)
    with open(os.path.join(work, "performance.md")) as f:
        return f.read() + section.stdout


def not_measured(path, program, reason):
    with open(path, "w") as f:
        json.dump({"program": program, "not_measured": reason}, f)


class Renderers(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def test_the_report_and_its_plots_come_out_as_before(self):
        report = render(self.work, os.path.join(HERE, "real-ban.json"),
                        os.path.join(HERE, "capacity"))
        with open(os.path.join(HERE, "expected", "performance.md")) as f:
            self.assertEqual(f.read(), report)
        for plot in PLOTS:
            with open(os.path.join(HERE, "expected", plot)) as f, \
                    open(os.path.join(self.work, plot)) as rendered:
                self.assertEqual(f.read(), rendered.read(), plot)

    def test_what_was_not_measured_is_said_with_its_reason(self):
        capacity = os.path.join(self.work, "capacity")
        shutil.copytree(os.path.join(HERE, "capacity"), capacity)
        real_ban = os.path.join(self.work, "real-ban.json")
        not_measured(real_ban, "gatewarden-real-ban", "no \"ufw\" here")
        for name, program in (("rule-count", "gatewarden-rule-count"),
                              ("burst", "gatewarden-burst"),
                              ("first-sweep", "gatewarden-first-sweep"),
                              ("nft-burst-0", "gatewarden-burst")):
            not_measured(os.path.join(capacity, name + ".json"), program,
                         "not root")
        report = render(self.work, real_ban, capacity)
        for line in ("Not measured in this run: no \"ufw\" here.",
                     "- Ban cost against the rule count: not measured "
                     "(not root).",
                     "- The burst: not measured (not root).",
                     "- The first sweep: not measured (not root)."):
            self.assertIn(line, report)
        # The nftables table keeps the runs that were measured.
        self.assertNotIn("| 0 |", report)
        self.assertIn("| 10,000 |", report)


def fixture(name):
    with open(os.path.join(HERE, name)) as f:
        return json.load(f)


def changed(change):
    doc = copy.deepcopy(fixture("real-ban.json"))
    change(doc)
    return json.dumps(doc)


class Check(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def check(self, *paths):
        return run(os.path.join(SCRIPTS, "bench_json.py"), *paths)

    def test_every_file_of_the_fixture_passes(self):
        files = [os.path.join(HERE, "real-ban.json")] + sorted(
            os.path.join(HERE, "capacity", name)
            for name in os.listdir(os.path.join(HERE, "capacity")))
        checked = self.check(*files)
        self.assertEqual(0, checked.returncode, checked.stderr)
        self.assertEqual(len(files), len(checked.stdout.splitlines()))

    def test_a_file_not_of_the_form_fails_and_is_named(self):
        with open(os.path.join(HERE, "real-ban.json")) as f:
            lines = f.read().splitlines()
        cases = {
            "a run that broke off": "\n".join(lines[:6]),
            "text output": "# 40 rounds; wall-clock milliseconds\n",
            "no program": changed(lambda d: d.pop("program")),
            "no results": changed(lambda d: d.pop("results")),
            "a parameter that is an object":
                changed(lambda d: d["parameters"].update(rounds={"n": 1})),
            "value and count":
                changed(lambda d: d["results"][0].update(value=1)),
            "neither value nor count":
                changed(lambda d: d["results"][5].pop("value")),
            "a count that is not whole":
                changed(lambda d: d["results"][0].update(count=2.5)),
            "a number given as text":
                changed(lambda d: d["results"][5].update(value="1.010")),
            "a result of unknown shape":
                changed(lambda d: d["results"][0].update(mean=1.0)),
            "a label that is an object": changed(
                lambda d: d["results"][0].update(labels={"rules": {}})),
            "a result the report needs is missing":
                changed(lambda d: d["results"].pop(5)),
            "a series without its median":
                changed(lambda d: d["results"][0].pop("median")),
            "an unknown program":
                changed(lambda d: d.update(program="gatewarden-other")),
        }
        for case, text in cases.items():
            with self.subTest(case):
                path = os.path.join(self.work, "results.json")
                with open(path, "w") as f:
                    f.write(text)
                checked = self.check(path)
                self.assertEqual(1, checked.returncode, checked.stdout)
                self.assertIn(path, checked.stderr)


if __name__ == "__main__":
    unittest.main()
