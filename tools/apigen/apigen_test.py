#!/usr/bin/env python3
"""Checks the API document's merger, its stored form and that the self-test
names what a damaged copy of the real source lacks."""

import base64
import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import apigen  # noqa: E402
import selftest  # noqa: E402

SOURCE = apigen.DEFAULT_SOURCE
TOP = "openapi: 3.0.3\ninfo: {title: T, version: 1.0.0}\n"
OP = "      operationId: {id}\n      responses:\n        '200': {{description: OK}}\n"


def write(d, files):
    for name, text in files.items():
        with open(os.path.join(d, name), "w", encoding="utf-8") as f:
            f.write(text)


def run(args):
    p = subprocess.run([sys.executable, os.path.join(HERE, "apigen.py")] + args, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


class Merger(unittest.TestCase):
    def test_refuses_what_it_cannot_join_naming_the_file(self):
        a = "paths:\n  /a:\n    get:\n" + OP.format(id="GetA") + "components:\n  schemas:\n    S: {type: string}\n"
        cases = [
            ("duplicate key 'get'", "b.yaml", {"b.yaml": "paths:\n  /b:\n    get: {}\n    get: {}\n"}),
            ("duplicate key 'x'", "b.yaml", {"b.yaml": "components:\n  schemas:\n    x: {}\n    x: {}\n"}),
            ("key 200 is not a string", "b.yaml", {"b.yaml": "paths:\n  /b:\n    get:\n      responses:\n        200: {}\n"}),
            ("has no JSON form", "b.yaml", {"b.yaml": "components:\n  schemas:\n    D: {default: 2024-01-02}\n"}),
            ("unknown top-level key info", "b.yaml", {"b.yaml": "info: {}\n"}),
            ("unknown key components.parameters", "b.yaml", {"b.yaml": "components:\n  parameters: {}\n"}),
            ("duplicate method get of /a, already defined in a.yaml", "b.yaml",
             {"b.yaml": "paths:\n  /a:\n    get:\n" + OP.format(id="Other")}),
            ("duplicate schema S, already defined in a.yaml", "b.yaml",
             {"b.yaml": "components:\n  schemas:\n    S: {type: integer}\n"}),
            ("path-level parameters of /p are already declared in b.yaml", "c.yaml",
             {"b.yaml": "paths:\n  /p:\n    parameters: []\n", "c.yaml": "paths:\n  /p:\n    parameters: []\n"}),
            ("unknown top-level key webhooks", "openapi.yaml", {"openapi.yaml": TOP + "webhooks: {}\n"}),
            ("the file is not a mapping", "b.yaml", {"b.yaml": "- a\n"}),
        ]
        for want, where, files in cases:
            with self.subTest(want), tempfile.TemporaryDirectory() as d:
                write(d, {"openapi.yaml": TOP, "a.yaml": a})
                write(d, files)
                with self.assertRaises(apigen.Error) as e:
                    apigen.merge(d)
                self.assertIn(want, str(e.exception))
                self.assertTrue(str(e.exception).startswith(where + ":"), str(e.exception))

    def test_joins_methods_of_one_path_and_schemas_across_files(self):
        with tempfile.TemporaryDirectory() as d:
            write(d, {
                "openapi.yaml": TOP,
                "b.yaml": "paths:\n  /x/{id}:\n    put:\n" + OP.format(id="PutX")
                          + "components:\n  schemas:\n    B: {type: string}\n",
                "a.yaml": "paths:\n  /x/{id}:\n    parameters: [{$ref: '#/components/parameters/ID'}]\n    get:\n"
                          + OP.format(id="GetX") + "components:\n  schemas:\n    A: {type: string}\n",
                "notes.txt": "not part of the document\n",
            })
            m = apigen.merge(d)
        self.assertEqual(m.files, ["openapi.yaml", "a.yaml", "b.yaml"])
        self.assertEqual(sorted(m.doc["paths"]["/x/{id}"]), ["get", "parameters", "put"])
        self.assertEqual(m.operation_file, {("/x/{id}", "get"): "a.yaml", ("/x/{id}", "put"): "b.yaml"})
        self.assertEqual(m.schema_file, {"A": "a.yaml", "B": "b.yaml"})


class StoredForm(unittest.TestCase):
    def test_pieces_decode_independently_to_the_sorted_compact_json(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out")
            rc, _, err = run(["--source", SOURCE, "--out", out])
            self.assertEqual(rc, 0, err)
            with open(os.path.join(out, "spec_pieces.cpp")) as f:
                cpp = f.read()
            with open(os.path.join(out, "openapi.json"), "rb") as f:
                stored_json = f.read()
            pieces = re.findall(r'^    "([A-Za-z0-9+/=]*)",$', cpp, re.M)
            self.assertGreater(len(pieces), 1)
            self.assertTrue(all(len(p) == 80 for p in pieces[:-1]))
            self.assertTrue(1 <= len(pieces[-1]) <= 80)
            inflated = zlib.decompress(base64.b64decode("".join(pieces), validate=True), wbits=-15)
            self.assertEqual(inflated, stored_json)

            # The same bytes from the YAML by a merge of our own: the members of
            # every object sorted, no white space.
            with open(os.path.join(SOURCE, "openapi.yaml")) as f:
                doc = yaml.safe_load(f)
            for name in sorted(os.listdir(SOURCE)):
                if name.endswith(".yaml") and name != "openapi.yaml":
                    with open(os.path.join(SOURCE, name)) as f:
                        part = yaml.safe_load(f) or {}
                    for path, item in (part.get("paths") or {}).items():
                        doc.setdefault("paths", {}).setdefault(path, {}).update(item)
                    doc["components"]["schemas"].update((part.get("components") or {}).get("schemas") or {})
            want = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
            self.assertEqual(inflated, want)

            def sorted_pairs(pairs):
                keys = [k for k, _ in pairs]
                self.assertEqual(keys, sorted(keys))
                return dict(pairs)
            parsed = json.loads(inflated, object_pairs_hook=sorted_pairs)
            self.assertTrue(inflated.startswith(b'{"components":{'))
            self.assertEqual(parsed["openapi"], "3.0.3")

            # A second run rewrites nothing, so the build recompiles nothing.
            before = os.stat(os.path.join(out, "spec_pieces.cpp")).st_mtime_ns
            os.utime(os.path.join(out, "spec_pieces.cpp"), ns=(before - 10**9, before - 10**9))
            rc, _, err = run(["--source", SOURCE, "--out", out])
            self.assertEqual(rc, 0, err)
            self.assertEqual(os.stat(os.path.join(out, "spec_pieces.cpp")).st_mtime_ns, before - 10**9)

    def test_check_prints_counts_per_file_and_fails_on_a_difference(self):
        with tempfile.TemporaryDirectory() as d:
            write(d, {"openapi.yaml": TOP, "a.yaml": "paths:\n  /a:\n    get:\n" + OP.format(id="GetA")})
            rc, out, err = run(["--source", d, "--check"])
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"(?m)^a\.yaml +1 +1 ")
        self.assertIn("stored form: compact JSON", out)
        self.assertIn("operations: 1, expected 221", err)
        self.assertIn("tag public: 0 operations, expected 24", err)


def first_operation(doc):
    for path, item in doc.get("paths", {}).items():
        for method in selftest.METHODS:
            if method in item:
                return path, method
    raise AssertionError("no operation")


class SelfTest(unittest.TestCase):
    """Damages one thing in a copy of the real source and expects the
    self-test to name it, beside whatever else the source still lacks."""

    @classmethod
    def setUpClass(cls):
        cls.baseline = set(selftest.differences(apigen.merge(SOURCE)))

    def damaged(self, name, damage):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "openapi")
            shutil.copytree(SOURCE, src)
            with open(os.path.join(src, name)) as f:
                doc = yaml.safe_load(f)
            damage(doc)
            with open(os.path.join(src, name), "w") as f:
                yaml.safe_dump(doc, f)
            return set(selftest.differences(apigen.merge(src))) - self.baseline

    def test_names_a_removed_operation_and_a_removed_response(self):
        def remove_audit_operation(doc):
            del doc["paths"]["/org/audit-events"]["get"]
        new = self.damaged("audit.yaml", remove_audit_operation)
        for want in ("operations: 220, expected 221", "tag audit: 0 operations, expected 1",
                     "permission org:audit.read: 0 operations, expected 1",
                     "operations with query parameters: missing ListAuditEvents"):
            self.assertTrue(any(want in d for d in new), f"{want!r} not in {sorted(new)}")

        removed = {}

        def remove_a_not_found(doc):
            for path, item in doc["paths"].items():
                for method, op in item.items():
                    if method in selftest.METHODS and "404" in op.get("responses", {}):
                        del op["responses"]["404"]
                        removed["id"] = op["operationId"]
                        return
        new = self.damaged("devices.yaml", remove_a_not_found)
        self.assertTrue(any(d.startswith("status 404 (Error): 109 operations, expected 110") for d in new), new)
        self.assertTrue(any("references to the Error response: 327, expected 328" in d for d in new), new)

    def test_names_broken_rules(self):
        def inline_error(doc):
            path, method = first_operation(doc)
            doc["paths"][path][method]["responses"]["409"] = {"description": "Conflict"}

        def schema_of(doc, rule):
            for schema in doc["components"]["schemas"].values():
                if schema.get("type") == "object" and schema.get("properties"):
                    rule(schema)
                    return

        def uuid_in_body(doc):
            schema_of(doc, lambda s: s["properties"].update({"ownerId": {"type": "string", "format": "uuid"}}))

        def snake_case_property(doc):
            schema_of(doc, lambda s: s["properties"].update({"owner_id": {"type": "string"}}))

        def missing_schema(doc):
            schema_of(doc, lambda s: s["properties"].update({"thing": {"$ref": "#/components/schemas/Nope"}}))

        def admin_security(doc):
            path, method = first_operation(doc)
            doc["paths"][path][method]["security"] = [{"admin": []}]

        def external_reference(doc):
            schema_of(doc, lambda s: s["properties"].update({"thing": {"$ref": "other.yaml#/Thing"}}))

        def required_unknown(doc):
            schema_of(doc, lambda s: s.setdefault("required", []).append("nothing"))

        def unused_path_parameter(doc):
            path, method = first_operation(doc)
            doc["paths"][path + "/{extra}"] = {method: copy.deepcopy(doc["paths"][path][method])}
            doc["paths"][path + "/{extra}"][method]["operationId"] = "CopiedOperation"

        cases = [
            (inline_error, "an error status must be exactly"),
            (uuid_in_body, "format uuid inside a schema"),
            (snake_case_property, "property 'owner_id' is not lower camel case"),
            (missing_schema, "reference '#/components/schemas/Nope' does not resolve"),
            (admin_security, "(never admin)"),
            (external_reference, "reference 'other.yaml#/Thing' names another document"),
            (required_unknown, "required names ['nothing'], which are not properties"),
            (unused_path_parameter, "CopiedOperation (teams.yaml): path parameters"),
        ]
        for damage, want in cases:
            with self.subTest(damage.__name__):
                new = self.damaged("teams.yaml", damage)
                self.assertTrue(any(want in d for d in new), f"{want!r} not in {sorted(new)}")


if __name__ == "__main__":
    unittest.main()
