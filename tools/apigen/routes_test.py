#!/usr/bin/env python3
"""Checks the operation model that routes.py generates from: interface
order, parameter types and records, and the route order by area."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import apigen  # noqa: E402
import routes  # noqa: E402

AREAS = [("public", 24), ("setup", 1), ("admin-auth", 13), ("instance", 17), ("org", 10), ("tokens", 3),
         ("org", 10), ("idps", 8), ("users", 4), ("teams", 10), ("users", 5), ("tokens", 6), ("audit", 1),
         ("devices", 17), ("networks", 5), ("authkeys", 4), ("relays", 4), ("access", 33), ("instance", 9),
         ("dns", 22), ("exits", 1), ("dns", 1), ("org", 1), ("exits", 4), ("oidc", 8)]


def runs(ops):
    out = []
    for op in ops:
        if out and out[-1][0] == op.tag:
            out[-1] = (op.tag, out[-1][1] + 1)
        else:
            out.append((op.tag, 1))
    return out


class RealDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.merged = apigen.merge(apigen.DEFAULT_SOURCE)
        cls.ops = routes.operations(cls.merged)
        cls.by_id = {op.id: op for op in cls.ops}

    def test_interface_order_is_path_bytes_then_method(self):
        self.assertEqual(len(self.ops), 221)
        order = {m.upper(): i for i, m in enumerate(routes.METHODS)}
        keys = [(op.path.encode(), order[op.method]) for op in self.ops]
        self.assertEqual(keys, sorted(keys))
        self.assertEqual([op.index for op in self.ops], list(range(221)))

    def test_routes_are_registered_by_area(self):
        order = routes.registration_order(self.merged, self.ops)
        self.assertEqual(runs(order), AREAS)
        self.assertEqual(sorted(op.index for op in order), list(range(221)))
        self.assertEqual((order[0].method, order[0].path, order[0].id), ("GET", "/public/meta", "GetMeta"))
        self.assertEqual((order[-1].method, order[-1].path, order[-1].id),
                         ("POST", "/org/signing-keys/rotate", "RotateSigningKey"))

    def test_path_values_in_path_order_with_their_types(self):
        cases = {
            "GetMeta": [],
            "GetAuthKey": [("id", True)],
            "GetSelfhstIcon": [("file", False)],
            "AcceptInvitation": [("token", False)],
            "RemoveTeamMember": [("id", True), ("membershipId", True)],
            # Declared on the path, for all its operations.
            "UpdateSharedVpnExit": [("id", True), ("vpnId", True)],
        }
        for op_id, want in cases.items():
            with self.subTest(op_id):
                self.assertEqual([(p.name, p.uuid) for p in self.by_id[op_id].path_params], want)
        self.assertEqual(self.by_id["RemoveTeamMember"].path_params[1].var, "membership_id")

    def test_parameter_records(self):
        records = {op.params_record: [(q.field, q.cpp) for q in op.query_params]
                   for op in self.ops if op.params_record}
        self.assertEqual(records, {
            "AdminPasskeyRegisterFinishParams": [("Name", "std::string")],
            "CheckResourceAccessParams": [("UserId", "std::string")],
            "DeleteOrgParams": [("ConfirmSlug", "std::string")],
            "ListAuditEventsParams": [("Cursor", "std::optional<std::string>"),
                                      ("Limit", "std::optional<std::int64_t>"),
                                      ("Action", "std::optional<std::string>"),
                                      ("ActorId", "std::optional<std::string>")],
            "ListInstanceAuditEventsParams": [("Cursor", "std::optional<std::string>"),
                                              ("Limit", "std::optional<std::int64_t>")],
            "ListOidcSessionsParams": [("ClientId", "std::optional<std::string>")],
            "ListUsersParams": [("Status", "std::optional<UserStatus>"), ("Q", "std::optional<std::string>")],
            "LoginEnrollPasskeyFinishParams": [("Name", "std::string")],
            "MyPasskeyRegisterFinishParams": [("Name", "std::string")],
        })
        self.assertEqual(routes._enumeration_headers(self.merged, self.ops), ["internal/api/gen/records/enums.h"])

    def test_a_route_order_that_does_not_fit_names_the_problem(self):
        table = list(routes.ROUTE_ORDER)
        cases = [
            ("no place for ListAuditEvents (audit.yaml, audit)",
             [e for e in table if e[0] != "audit.yaml"]),
            ("teams.yaml has 0 operations of tag teams left, not 1", table + [("teams.yaml", "teams", 1)]),
            ("no operations of tag audit are left in audit.yaml", table + [("audit.yaml", "audit", None)]),
            ("missing.yaml holds no operations", table + [("missing.yaml", "x", None)]),
        ]
        for want, damaged in cases:
            with self.subTest(want):
                with self.assertRaises(routes.Error) as e:
                    routes.registration_order(self.merged, self.ops, damaged)
                self.assertIn(want, str(e.exception))


class Refusals(unittest.TestCase):
    TOP = "openapi: 3.0.3\ninfo: {title: T, version: 1.0.0}\n"

    def model(self, fragment):
        with tempfile.TemporaryDirectory() as d:
            for name, text in {"openapi.yaml": self.TOP, "a.yaml": fragment}.items():
                with open(os.path.join(d, name), "w") as f:
                    f.write(text)
            return routes.operations(apigen.merge(d))

    def test_parameters_the_binders_do_not_take(self):
        op = "    get:\n      operationId: GetX\n      responses: {'200': {description: OK}}\n"
        cases = [
            ("GetX (a.yaml): parameter h is in header",
             "paths:\n  /x:\n" + op + "      parameters: [{name: h, in: header, schema: {type: string}}]\n"),
            ("GetX (a.yaml): query parameter b has a schema the binders do not take",
             "paths:\n  /x:\n" + op + "      parameters: [{name: b, in: query, schema: {type: boolean}}]\n"),
            ("GetX (a.yaml): path parameters ['id'] do not match the template /x/{key}",
             "paths:\n  /x/{key}:\n" + op
             + "      parameters: [{name: id, in: path, required: true, schema: {type: string}}]\n"),
        ]
        for want, fragment in cases:
            with self.subTest(want):
                with self.assertRaises(routes.Error) as e:
                    self.model(fragment)
                self.assertIn(want, str(e.exception))


if __name__ == "__main__":
    unittest.main()
