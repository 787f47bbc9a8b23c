#!/usr/bin/env python3
"""The benchmarks' JSON writer, read back: every text and number as written.

Usage: writer_test.py PATH_OF_gatewarden-json-report-test
"""

import json
import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "scripts"))
import bench_json  # noqa: E402

HARD = "a \"quoted\" \\ path\n\ttab \x01\x1f\x7f café"
PROGRAM = None


class Writer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        written = subprocess.run([PROGRAM], capture_output=True, timeout=30,
                                 check=True)
        cls.doc = json.loads(written.stdout.decode("utf-8"))
        bench_json.validate(cls.doc)

    def test_texts_come_back_as_they_were(self):
        self.assertEqual(HARD, self.doc["parameters"]["text"])
        self.assertEqual(HARD, self.doc["context"]["ufw"])
        self.assertEqual({"phase": HARD, "at": 2},
                         bench_json.find(self.doc, "infinite", phase=HARD,
                                         at=2)["labels"])

    def test_numbers_come_back_as_the_same_doubles(self):
        self.assertEqual([0, -1.5, 1e300], self.doc["parameters"]["list"])
        self.assertEqual(1 / 3, bench_json.value(self.doc, "third"))
        self.assertEqual(5e-324, bench_json.value(self.doc, "tiny"))
        self.assertEqual(2 ** 53, bench_json.value(self.doc, "whole"))

    def test_what_is_not_finite_is_null(self):
        self.assertIsNone(bench_json.value(self.doc, "not_a_number"))
        self.assertIsNone(bench_json.find(self.doc, "infinite", phase=HARD,
                                          at=2)["value"])

    def test_a_series_is_summed_up(self):
        self.assertEqual({"name": "none", "unit": "ms", "count": 0},
                         bench_json.find(self.doc, "none"))
        self.assertEqual((4, 2.5, 4, 1, 4), bench_json.summary(
            self.doc, "four", ("median", "p99", "min", "max")))

    def test_the_context_names_where_it_ran(self):
        context = self.doc["context"]
        self.assertTrue(context["host"])
        self.assertRegex(context["date"],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")
        self.assertGreaterEqual(context["cores"], 1)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
