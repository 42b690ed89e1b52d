#!/usr/bin/env python3
"""Checks that the generator refuses annotations that would bind or read the
wrong values, and accepts the forms the statement files use."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD_RECORD = "-- record: Org orgs\n-- fields: ID text, Name text\n\n"


def run(files):
    with tempfile.TemporaryDirectory() as d:
        q = os.path.join(d, "queries")
        os.mkdir(q)
        for name, text in files.items():
            with open(os.path.join(q, name), "w") as f:
                f.write(text)
        out = os.path.join(d, "out")
        p = subprocess.run([sys.executable, os.path.join(HERE, "sqlgen.py"), "--queries", q, "--out", out],
                           capture_output=True, text=True)
        generated = {}
        if p.returncode == 0:
            for name in os.listdir(out):
                with open(os.path.join(out, name)) as f:
                    generated[name] = f.read()
        return p.returncode, p.stderr, generated


class Generator(unittest.TestCase):
    def test_refuses_annotations_that_do_not_fit_the_statement(self):
        cases = {
            "parameters used": "-- name: A :exec\n-- params: ID text\nDELETE FROM t WHERE id = ?1 AND x = ?2;\n",
            "parameters used ": "-- name: A :exec\n-- params: ID text, X int\nDELETE FROM t WHERE id = ?1;\n",
            "bare '?'": "-- name: A :exec\n-- params: ID text\nDELETE FROM t WHERE id = ?;\n",
            "named parameter": "-- name: A :exec\n-- params: ID text\nDELETE FROM t WHERE id = :id;\n",
            "more than one statement": "-- name: A :exec\nDELETE FROM t; DELETE FROM u;\n",
            "unknown record": "-- name: A :one\n-- result: Nope\nSELECT 1;\n",
            "needs a result line": "-- name: A :many\nSELECT 1;\n",
            "takes no result line": "-- name: A :rows\n-- result: N int\nDELETE FROM t;\n",
            "unknown type": "-- name: A :exec\n-- params: ID string\nDELETE FROM t WHERE id = ?1;\n",
            "unknown shape": "-- name: A :some\nDELETE FROM t;\n",
            "appears twice": "-- name: A :exec\n-- params: ID text, ID int\nDELETE FROM t WHERE id = ?1 AND x = ?2;\n",
            "already defined": "-- name: A :exec\nDELETE FROM t;\n-- name: A :exec\nDELETE FROM u;\n",
            "has no fields line": "-- record: Org orgs\n\n-- name: A :exec\nDELETE FROM t;\n",
            "no SQL text": "-- name: A :exec\n-- name: B :exec\nDELETE FROM t;\n",
        }
        for want, text in cases.items():
            with self.subTest(want):
                rc, err, _ = run({"g.sql": GOOD_RECORD + text})
                self.assertEqual(rc, 1, err)
                self.assertIn(want.strip(), err)
                self.assertRegex(err, r"g\.sql:\d+:")

    def test_generates_plain_arguments_records_and_repeated_parameters(self):
        text = GOOD_RECORD + (
            "-- A comment between statements.\n"
            "-- name: GetOrg :one\n-- params: ID text\n-- result: Org\n"
            "SELECT id, name FROM orgs WHERE id = ?1 AND name <> '?9 -- not a parameter';\n\n"
            "-- name: Rename :rows\n-- params: Name text, Logo bytes, ID text\n"
            "UPDATE orgs SET name = ?1, logo = ?2 WHERE id = ?3 OR name = ?1;\n\n"
            "-- name: ListNames :many\n-- result: Name text\nSELECT name FROM orgs;\n")
        rc, err, gen = run({"orgs.sql": text, "empty.sql": "-- nothing yet\n"})
        self.assertEqual(rc, 0, err)
        self.assertEqual(set(gen), {"records_fwd.h", "models.h", "queries.h", "queries.cpp", "orgs.h", "orgs.cpp",
                                    "empty.h", "empty.cpp", "catalogue.cpp"})
        h = gen["queries.h"]
        self.assertIn("Result<Org> GetOrg(const base::Context& ctx, std::string_view id) const;", h)
        self.assertIn("Result<std::int64_t> Rename(const base::Context& ctx, const RenameParams& p) const;", h)
        self.assertIn("Result<std::vector<std::string>> ListNames(const base::Context& ctx) const;", h)
        # Records live in their group's header; the class and the other
        # headers that list every statement only name them.
        self.assertIn("struct RenameParams {", gen["orgs.h"])
        self.assertIn("struct Org {", gen["orgs.h"])
        self.assertIn("struct RenameParams;", gen["records_fwd.h"])
        self.assertNotIn("struct RenameParams {", h)
        self.assertNotIn("#include \"internal/db/sqlcgen/orgs.h\"", h)
        self.assertIn("Result<Org> GetOrg(db::DBTX& db, const base::Context& ctx, std::string_view id);", gen["orgs.h"])
        self.assertIn('#include "internal/db/sqlcgen/orgs.h"', gen["models.h"])
        self.assertIn("return stmt::Rename(*db_, ctx, p);", gen["queries.cpp"])
        self.assertIn("rt::Bind(rt::AsBlob{p.Logo})", gen["orgs.cpp"])
        self.assertNotIn("struct", gen["empty.h"].split("namespace kestramar::sqlcgen {")[1])
        self.assertNotIn("A comment", gen["orgs.cpp"])
        self.assertNotIn(";)sql", gen["orgs.cpp"])
        # The catalogue gives each statement the place its group's calls
        # use (the groups numbered in file order, "empty" first).
        for index, name in enumerate(["GetOrg", "Rename", "ListNames"], 1):
            with self.subTest(name):
                self.assertRegex(gen["orgs.cpp"], rf'constexpr db::Statement k{name}\{{R"sql\(.*?\)sql", 2, {index}\}};')
                self.assertRegex(gen["catalogue.cpp"], rf'\{{"{name}", "orgs", [^\n]*, 2, {index}\}},\n')

    def test_group_headers_include_the_groups_of_the_records_they_return(self):
        rc, err, gen = run({"orgs.sql": GOOD_RECORD,
                            "teams.sql": "-- name: TeamOrg :one\n-- params: ID text\n-- result: Org\n"
                                         "SELECT id, name FROM orgs WHERE id = ?1;\n"})
        self.assertEqual(rc, 0, err)
        self.assertIn('#include "internal/db/sqlcgen/orgs.h"', gen["teams.h"])
        self.assertNotIn("struct Org {", gen["teams.h"])
        self.assertNotIn('#include "internal/db/sqlcgen/teams.h"', gen["orgs.h"])

    def test_refuses_a_group_named_after_a_file_of_the_layer(self):
        rc, err, _ = run({"queries.sql": "-- name: A :exec\nDELETE FROM t;\n"})
        self.assertEqual(rc, 1)
        self.assertIn("taken by a file of the query layer", err)


if __name__ == "__main__":
    unittest.main()
