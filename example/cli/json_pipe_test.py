#!/usr/bin/env python3
"""Pipes statements into `quillon --json --data-dir DIR`, runs it with -c,
-f and the maintenance options, and reads every line it prints with
Python's own JSON parser.

Usage: json_pipe_test.py /path/to/quillon
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

QUILLON = None


def run_with(data_dir, args, script: bytes = b""):
    """Runs the console with args; gives its exit status, the parsed lines of
    its output and its standard error as text."""
    done = subprocess.run([QUILLON, "--json", "--data-dir", data_dir] + args, input=script,
                          capture_output=True, timeout=30, check=False)
    assert b"\x1b" not in done.stdout + done.stderr, "no escape sequences in JSON mode"
    text = done.stdout.decode("utf-8")  # strict: the output must be valid UTF-8
    assert text == "" or text.endswith("\n"), text
    objects = []
    for line in text.splitlines():
        value = json.loads(line)
        assert isinstance(value, dict), line
        objects.append(value)
    return done.returncode, objects, done.stderr.decode("utf-8")


def run(data_dir, script: bytes):
    """Runs the console on script; returns the parsed lines of its output."""
    status, objects, err = run_with(data_dir, [], script)
    assert status == 0, (status, err)
    assert err == "", err
    return objects


class JsonPipeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "db")

    def tearDown(self):
        self.tmp.cleanup()

    def test_fresh_database_is_seeded_then_queried(self):
        out = run(self.dir, b'key like "user:*" LIMIT 5\n'
                            b'count key like "*"\n'
                            b'key like "*" OFFSET 990\n'
                            b'help\n'
                            b'exit\n'
                            b'count key like "*"\n')
        self.assertEqual(out[0], {"seeded": 1000})
        users = out[1:6]
        for row in users:
            self.assertEqual(sorted(row), ["commit_index", "key", "value"])
            self.assertRegex(row["key"], r"^user:\d+$")
            i = row["key"][5:]
            self.assertRegex(row["value"],
                             rf"^name=User{i};role=(admin|editor|viewer|guest);active=true$")
            self.assertEqual(row["commit_index"], int(i) + 1)
        # Keys without "." come in byte order.
        self.assertEqual([r["key"] for r in users], sorted(r["key"] for r in users))
        self.assertEqual(out[6], {"count": 1000})
        tail = out[7:17]
        self.assertEqual(len(tail), 10)
        self.assertTrue(all("key" in r for r in tail))
        self.assertEqual(list(out[17]), ["help"])
        self.assertIn("Commands:", out[17]["help"])
        self.assertEqual(len(out), 18, "exit prints nothing and ends the run")

        # A second start finds the records and prints nothing before them.
        self.assertEqual(run(self.dir, b'count key like "*"\n'), [{"count": 1000}])

    def test_added_bytes_come_back_exactly_or_as_replacement_characters(self):
        # Keys with a quote, a backslash, control characters, NUL and bytes
        # that are not UTF-8 (\xff alone, \xe9 as Latin-1 would write it).
        key = b'k"\\\x00\x01\x1b[31m\x7f\xff\xe9!\xc2\xb5'
        value = b"tab\there  \xe2\x82\xac end"
        out = run(self.dir, b"add " + key + b" " + value + b"\n"
                            b'key like "k*"\n'
                            b'count key like "k*"\n')
        self.assertEqual(out[0], {"seeded": 1000})
        self.assertEqual(sorted(out[1]), ["affected", "commit_index"])
        self.assertEqual(out[1]["affected"], 1)
        stamp = out[1]["commit_index"]
        self.assertEqual(len(str(stamp)), 19, "a nanosecond time stamp, read exactly")
        self.assertEqual(out[2], {
            "key": 'k"\\\x00\x01\x1b[31m\x7f\ufffd\ufffd!\u00b5',
            # The value's words are joined by single blanks.
            "value": "tab here \u20ac end",
            "commit_index": stamp,
        })
        self.assertEqual(out[3], {"count": 1})
        self.assertEqual(len(out), 4)

    def test_errors_are_objects_and_the_run_goes_on(self):
        out = run(self.dir, b"select nothing\n"
                            b"count\n"
                            b"count LIMIT 5\n"
                            b"add onlykey\n"
                            b'key = "missing"\n'
                            b"\n   \n"
                            b'count key = "missing"\n'
                            b'COUNT key like "log:*" LIMIT 3\n')
        self.assertEqual(out, [
            {"seeded": 1000},
            {"error": "invalid query"},
            {"error": "usage: count <query_conditions>"},
            {"error": "invalid query"},
            {"error": "usage: add <key> <value>"},
            # key = "missing" and the blank lines print nothing.
            {"count": 0},
            {"count": 3},
        ])

    def test_seed_command_reports_the_records_stored(self):
        out = run(self.dir, b"seed\nSEED now\n")
        self.assertEqual(out, [{"seeded": 1000}] * 3)


class OneShotJsonTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "db")

    def tearDown(self):
        self.tmp.cleanup()

    def test_command_lines_print_objects_only_and_report_failures(self):
        status, out, err = run_with(self.dir, ["-c", "add user:1 name=Ann", "-c", "nothing",
                                               "-c", 'key like "user:*"', "-c", "count"])
        self.assertEqual(status, 1)
        stamp = out[0]["commit_index"]
        self.assertEqual(out, [
            {"affected": 1, "commit_index": stamp},
            {"error": "invalid query"},
            # Not seeded: the one record added is all there is.
            {"key": "user:1", "value": "name=Ann", "commit_index": stamp},
            {"error": "usage: count <query_conditions>"},
        ])
        self.assertEqual(err, "quillon: -c 2: invalid query\n"
                              "quillon: -c 4: usage: count <query_conditions>\n")

        status, out, err = run_with(self.dir, ["-f", "-", "--bail"],
                                    b'count key like "*"\nseed\nbad\ncount key like "*"\n')
        self.assertEqual((status, err), (1, "quillon: <stdin>:3: invalid query\n"))
        self.assertEqual(out, [{"count": 1}, {"seeded": 1000}, {"error": "invalid query"}])

    def test_maintenance_objects(self):
        status, out, _ = run_with(self.dir, ["-c", "seed", "-c", "seed"])
        self.assertEqual((status, out), (0, [{"seeded": 1000}] * 2))
        status, out, _ = run_with(self.dir, ["--stats"])
        self.assertEqual(status, 0)
        stats = out[0]
        self.assertEqual(sorted(stats), ["keys", "last_commit_index", "live_bytes",
                                         "log_bytes", "value_index"])
        self.assertEqual(stats["last_commit_index"], 1000)
        self.assertIs(stats["value_index"], True)
        self.assertEqual(stats["log_bytes"], os.path.getsize(os.path.join(self.dir, "values.data")))
        self.assertLess(stats["live_bytes"], stats["log_bytes"], "the second seed overwrote keys")

        status, out, _ = run_with(self.dir, ["--compact"])
        self.assertEqual((status, out), (0, [{"keys": stats["keys"],
                                              "bytes_before": stats["log_bytes"],
                                              "bytes_after": stats["live_bytes"]}]))

        backup = os.path.join(self.tmp.name, 'back "up"')
        status, out, _ = run_with(self.dir, ["--backup", backup])
        self.assertEqual(status, 0)
        self.assertEqual(out, [{"keys": stats["keys"], "path": backup,
                                "bytes": os.path.getsize(backup)}])
        status, out, _ = run_with(self.dir, ["--restore", backup])
        self.assertEqual((status, out), (0, [{"keys": stats["keys"], "path": backup,
                                              "bytes": stats["live_bytes"]}]))
        status, out, _ = run_with(self.dir, ["--restore", os.path.join(self.dir, "values.data")])
        self.assertEqual(status, 1)
        self.assertEqual(list(out[0]), ["error"])


if __name__ == "__main__":
    QUILLON = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
