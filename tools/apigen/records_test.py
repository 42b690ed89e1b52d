#!/usr/bin/env python3
"""Checks the records generator on the real document and on the constructs
it must refuse."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import apigen  # noqa: E402
import records  # noqa: E402


def merged_of(schemas, file_of=None):
    file_of = file_of or {}
    doc = {"components": {"schemas": schemas}}
    schema_file = {n: file_of.get(n, "a.yaml") for n in schemas}
    files = ["openapi.yaml"] + sorted(set(schema_file.values()) - {"openapi.yaml"})
    return apigen.Merged(doc, files, {}, schema_file)


class RealDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.merged = apigen.merge(apigen.DEFAULT_SOURCE)
        cls.model = records.build(cls.merged)
        cls.files = records.outputs(cls.model)

    def test_a_record_per_object_schema_but_the_free_form_ones_and_every_enumeration(self):
        self.assertEqual(len(self.model.records), 162)
        self.assertNotIn("WebAuthnOptions", self.model.records)
        self.assertNotIn("WebAuthnResponse", self.model.records)
        self.assertEqual(len(self.model.enums), 65)
        for name in ("SigningKeyAlg", "OidcClientInputScopes", "UserUpdateStatus", "DeviceKind", "TeamRefSource"):
            self.assertIn(name, self.model.enums)
        self.assertEqual(self.model.enums["SubjectType"].values, ["user", "team", "team_role", "device", "everyone"])

    def test_all_of_is_flattened_in_alphabetical_order(self):
        nd = self.model.records["NetworkDetail"]
        self.assertEqual([f.name for f in nd.fields],
                         ["CanManage", "CreatedAt", "Description", "DeviceCount", "Devices", "Id", "Managers", "Name"])
        self.assertTrue(all(f.required for f in nd.fields))
        dc = {f.prop: f for f in self.model.records["DeviceCheck"].fields}
        self.assertTrue(dc["id"].required and dc["createdAt"].required)
        self.assertEqual(dc["createdAt"].type, ("time",))

    def test_types_and_names_in_the_headers(self):
        h = self.files["shared.h"]
        self.assertIn("  apigen::Email Email{};\n", h)  # the field hides the type
        self.assertIn("  std::optional<std::int64_t> ValidHours{};\n", h)
        self.assertIn('#include "internal/api/gen/records/enums.h"', h)
        self.assertNotIn("boost", "".join(v for k, v in self.files.items() if k.endswith(".h") and "_read" not in k))
        gw = self.files["instance_gateways.h"]
        self.assertIn("friend bool operator==(const apigen::EnrollmentToken&, const apigen::EnrollmentToken&)", gw)
        self.assertIn("JsonMap Details{};", self.files["audit.h"])
        self.assertIn("std::optional<float> LatencyMs{};", self.files["devices.h"])
        self.assertIn('static constexpr std::string_view kRS256 = "RS256";', self.files["org.h"])

    def test_valid_matches_by_length_then_bytes(self):
        src = "".join(t for n, t in self.files.items() if n.startswith("json_"))
        start = src.index("bool DeviceKind::Valid() const {")
        body = src[start:src.index("}\n}\n", start)]
        self.assertIn('case 8: return v == "otg_user";', body)
        self.assertIn('case 13: return v == "external_exit" || v == "gateway_stack";', body)
        self.assertIn("default: return false;", body)


class Refusals(unittest.TestCase):
    def test_unsupported_constructs_name_the_schema(self):
        obj = lambda props, **kw: dict(type="object", properties=props, **kw)  # noqa: E731
        cases = [
            ("A.b: an inline object is not supported", {"A": obj({"b": obj({"c": {"type": "string"}})})}),
            ("A.b: integer format int32 is not supported", {"A": obj({"b": {"type": "integer", "format": "int32"}})}),
            ("A.b: a binary string", {"A": obj({"b": {"type": "string", "format": "binary"}})}),
            ("A.b: $ref #/components/schemas/Z names no component schema",
             {"A": obj({"b": {"$ref": "#/components/schemas/Z"}})}),
            ("property 'B' is not lower camel case", {"A": obj({"B": {"type": "string"}})}),
            ("the type name AB is taken", {"A": obj({"b": {"type": "string", "enum": ["x"]}}), "AB": obj({})}),
            ("enumeration value 'a b'", {"E": {"type": "string", "enum": ["a b"]}}),
            ("required names unknown properties c", {"A": obj({"b": {"type": "string"}}, required=["c"])}),
            ("schema A: allOf refers to itself", {"A": {"allOf": [{"$ref": "#/components/schemas/A"}]}}),
            ("property b is declared twice",
             {"A": obj({"b": {"type": "string"}}),
              "B": {"allOf": [{"$ref": "#/components/schemas/A"}, obj({"b": {"type": "string"}})]}}),
            ("records refer to each other in a cycle (A -> B -> A)",
             {"A": obj({"b": {"$ref": "#/components/schemas/B"}}), "B": obj({"a": {"$ref": "#/components/schemas/A"}})}),
            ("schema S: neither an object", {"S": {"type": "string"}}),
        ]
        for want, schemas in cases:
            with self.subTest(want=want):
                with self.assertRaises(records.Error) as cm:
                    records.outputs(records.build(merged_of(schemas)))
                self.assertIn(want, str(cm.exception))

    def test_records_of_other_files_are_included_not_redefined(self):
        schemas = {"A": {"type": "object", "properties": {"b": {"$ref": "#/components/schemas/B"}}},
                   "B": {"type": "object", "properties": {"c": {"type": "string"}}}}
        files = records.outputs(records.build(merged_of(schemas, {"A": "x-y.yaml", "B": "b.yaml"})))
        self.assertIn('#include "internal/api/gen/records/b.h"', files["x_y.h"])
        unit = next(text for name, text in files.items() if name.startswith("json_") and "x-y.yaml" in text)
        self.assertIn('#include "internal/api/gen/records/b_read.h"', unit)
        self.assertNotIn("struct B ", files["x_y.h"])


if __name__ == "__main__":
    unittest.main()
