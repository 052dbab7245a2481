#!/usr/bin/env python3
"""Checks scripts/mutation-test on a fixture tree whose mutants have known verdicts: which mutants
it proposes, and what it concludes about each when it builds and tests them."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "mutation-test")
FIXTURE = os.path.join(HERE, "mutation_fixture")
VERDICT = re.compile(r"^(killed|survived|not viable|equivalent) +clamp\.cpp:(\d+): (\w+): .* -> (.*?)(?:  \((.*)\))?$")


class MutationScriptTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="mutation-fixture-")
        self.addCleanup(scratch.cleanup)
        self.root = os.path.join(scratch.name, "tree")
        shutil.copytree(FIXTURE, self.root)
        # The script copies the files git knows of, tracked or not.
        subprocess.run(["git", "init", "-q", self.root], check=True)

    def mutation_test(self, *arguments):
        return subprocess.run([sys.executable, SCRIPT, "--root", self.root, "--files", "clamp.cpp", "--max", "0",
                               *arguments], capture_output=True, text=True, timeout=300)

    def test_proposes_only_mutants_that_can_compile(self):
        run = self.mutation_test("--list")
        self.assertEqual(run.returncode, 0, run.stderr)
        listed = set(run.stdout.splitlines())
        # (line, operator, mutated line, whether it is proposed)
        cases = [
            # One operand of a chain dropped, each in turn, and the operator swapped.
            (20, "operand", "bool InRange(int value, int low, int high) { return value <= high; }", True),
            (20, "operand", "bool InRange(int value, int low, int high) { return value >= low; }", True),
            (20, "logic", "bool InRange(int value, int low, int high) { return value >= low || value <= high; }", True),
            # An && chain inside an operand of a || chain is a chain of its own.
            (42, "operand", "bool Either(bool a, bool b, bool c) { return a || (c); }", True),
            (42, "operand", "bool Either(bool a, bool b, bool c) { return (b && c); }", True),
            (42, "logic", "bool Either(bool a, bool b, bool c) { return a && (b && c); }", True),
            (42, "logic", "bool Either(bool a, bool b, bool c) { return a || (b || c); }", True),
            # A return followed by more of the function can go; the last one cannot.
            (12, "delete", "(nothing)", True),
            (17, "delete", "(nothing)", False),
            # Nor the last return after a switch, nor the only statement of its last label.
            (37, "delete", "(nothing)", False),
            (39, "delete", "(nothing)", False),
            (35, "delete", "(nothing)", True),
            # A loop without a condition goes round again without its return.
            (28, "delete", "(nothing)", True),
        ]
        with open(os.path.join(self.root, "clamp.cpp"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        for line, operator, after, proposed in cases:
            where = f"clamp.cpp:{line}: {operator}: {' '.join(lines[line - 1].split())} -> {after}"
            with self.subTest(where=where):
                self.assertEqual(where in listed, proposed)
        # An rvalue reference is no logical operator.
        self.assertFalse([m for m in listed if m.startswith("clamp.cpp:44:")])

    def test_verdicts(self):
        report = os.path.join(self.root, "report.txt")
        run = self.mutation_test("--only", "clamp.cpp:10", "clamp.cpp:20", "--operators", "negate,logic,operand",
                                 "--jobs", "1", "--report", report)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)  # a mutant survived
        with open(report, encoding="utf-8") as f:
            verdicts = sorted(VERDICT.match(line).groups() for line in f if VERDICT.match(line))
        link = "link: clamp_test"
        self.assertEqual(verdicts, sorted([
            # A call to the undefined Trace made live: it compiles and fails to link.
            ("not viable", "10", "negate", "if (!(kTrace && value > high)) Trace(value);", link),
            ("not viable", "10", "logic", "if (kTrace || value > high) Trace(value);", link),
            ("not viable", "10", "operand", "if (value > high) Trace(value);", link),
            # Still dead code: the object code does not change.
            ("equivalent", "10", "operand", "if (kTrace) Trace(value);", "same object code"),
            ("killed", "20", "operand", "bool InRange(int value, int low, int high) { return value <= high; }",
             "clamp_test"),
            ("killed", "20", "logic",
             "bool InRange(int value, int low, int high) { return value >= low || value <= high; }", "clamp_test"),
            # No check gives InRange a value above the range but flaky_test, which fails only once.
            ("survived", "20", "operand", "bool InRange(int value, int low, int high) { return value >= low; }",
             "flaky_test failed once, then passed alone and among the others"),
        ]))
        self.assertIn("tried 7, not viable 3, equivalent 1, killed 2, survived 1: score 66.7%", run.stdout)
        self.assertIn("clamp.cpp: tried 7, killed 2, survived 1, not viable 3, equivalent 1", run.stdout)


if __name__ == "__main__":
    unittest.main()
