#!/usr/bin/env python3
"""Spot checks of the merged API document: single operations (method, path,
permission, tag, parameters, body and declared statuses) and the property
tables of single schemas, one of each area, written down from the API's
contract independently of the YAML source."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import apigen  # noqa: E402

STRING = {"type": "string"}
INTEGER = {"type": "integer"}
BOOLEAN = {"type": "boolean"}
UUID = {"type": "string", "format": "uuid"}
DATE_TIME = {"type": "string", "format": "date-time"}
ERROR = "Error"
INLINE = "inline"  # a parameter declared on the operation (or its path), not shared
ANY = "any"  # shared or inline: the contract does not say


def ref(name):
    return {"$ref": f"#/components/schemas/{name}"}


def array(items, **constraints):
    return {"type": "array", "items": items, **constraints}


def string(**constraints):
    return {"type": "string", **constraints}


def integer(**constraints):
    return {"type": "integer", **constraints}


def enum(*values):
    return {"type": "string", "enum": list(values)}


def param(name, where, required, schema, via=INLINE):
    return {"name": name, "in": where, "required": required, "schema": schema, "via": via}


def shared(component, name, where="path", required=True, schema=None):
    return {"name": name, "in": where, "required": required, "schema": schema, "via": component}


# Responses: ERROR, None (no body), ("json", Schema), ("list", Schema) or ("binary", media type).
# Request bodies: None, ("json", Schema, required) or "upload".
OPERATIONS = [
    dict(id="ListAuditEvents", op="GET /org/audit-events", permission="org:audit.read", tag="audit",
         params=[shared("Cursor", "cursor", "query", False), shared("Limit", "limit", "query", False),
                 param("action", "query", False, STRING), param("actorId", "query", False, STRING)],
         body=None, responses={"200": ("json", "AuditPage")}),
    dict(id="AdminPasskeyRegisterFinish", op="POST /instance/me/passkeys/finish", permission="superadmin:partial",
         tag="admin-auth", params=[param("name", "query", True, string(minLength=1, maxLength=64))],
         body=("json", "WebAuthnResponse", True),
         responses={"200": ("json", "AdminSession"), "400": ERROR, "403": ERROR}),
    dict(id="DeleteOrg", op="DELETE /instance/orgs/{id}", permission="superadmin", tag="instance",
         params=[shared(ANY, "id", schema=UUID), param("confirmSlug", "query", True, STRING)],
         body=None, responses={"204": None, "400": ERROR, "404": ERROR}),
    dict(id="UpdateSharedVpnExit", op="PUT /instance/gateways/{id}/vpn-exits/{vpnId}", permission="superadmin",
         tag="instance", params=[shared("ID", "id"), param("vpnId", "path", True, UUID)],
         body=("json", "SharedVpnExitInput", True),
         responses={"200": ("json", "SharedVpnExit"), "400": ERROR, "404": ERROR, "409": ERROR}),
    dict(id="GetSelfhstIcon", op="GET /public/app-icons/selfhst/{file}", permission="public", tag="public", app=True,
         params=[param("file", "path", True, string(pattern=r"^[a-z0-9-]{1,64}(\.(dark|light))?\.(svg|webp)$"))],
         body=None, responses={"200": ("binary", "image/*"), "404": ERROR}),
    dict(id="ResetPassword", op="POST /public/password-resets/{token}", permission="public", tag="public",
         params=[shared("ResetToken", "token")], body=("json", "NewPassword", True),
         responses={"204": None, "400": ERROR, "404": ERROR}),
    dict(id="ListUsers", op="GET /org/users", permission="org:users.read", tag="users",
         params=[param("status", "query", False, ref("UserStatus")), param("q", "query", False, STRING)],
         body=None, responses={"200": ("list", "User")}),
    dict(id="ListIdpPresets", op="GET /public/idp-presets", permission="public", tag="public",
         params=[], body=None, responses={"200": ("list", "IdpPreset")}),
    dict(id="PutOrgLogo", op="PUT /org/logo", permission="org:org.manage", tag="org",
         params=[], body="upload", responses={"204": None, "400": ERROR}),
    dict(id="MyPasskeyRegisterFinish", op="POST /me/passkeys/finish", permission="self", tag="org",
         params=[param("name", "query", True, string(minLength=1, maxLength=64))],
         body=("json", "WebAuthnResponse", True),
         responses={"200": ("json", "Passkey"), "400": ERROR, "403": ERROR}),
    dict(id="RemoveTeamMember", op="DELETE /org/teams/{id}/members/{membershipId}", permission="org:teams.manage",
         tag="teams", params=[shared("ID", "id"), param("membershipId", "path", True, UUID)],
         body=None, responses={"204": None, "404": ERROR, "409": ERROR}),
    dict(id="RotateServiceAccount", op="POST /org/service-accounts/{id}/rotate",
         permission="org:serviceaccounts.manage", tag="tokens", params=[shared("ID", "id")],
         body=("json", "ServiceAccountRotate", True),
         responses={"200": ("json", "ServiceAccountCreated"), "400": ERROR, "403": ERROR, "404": ERROR}),
    dict(id="ListOidcSessions", op="GET /org/oidc-sessions", permission="org:oidc.read", tag="oidc",
         params=[param("clientId", "query", False, STRING)], body=None, responses={"200": ("list", "OidcSession")}),
    dict(id="CheckResourceAccess", op="GET /org/resources/{id}/access-check", permission="org:accessrules.read",
         tag="access", params=[shared(ANY, "id", schema=UUID), param("userId", "query", True, STRING)],
         body=None, responses={"200": ("json", "AccessCheck"), "400": ERROR, "404": ERROR}),
    dict(id="ApproveAccessRule", op="POST /org/access-rules/{id}/approve", permission="org:accessrules.manage",
         tag="access", params=[shared(ANY, "id", schema=UUID)], body=None,
         responses={"200": ("json", "AccessRule"), "403": ERROR, "404": ERROR, "409": ERROR}),
    dict(id="AcceptShare", op="POST /org/shares/{id}/accept", permission="org:shares.manage", tag="access",
         params=[shared(ANY, "id", schema=UUID)], body=("json", "ShareSubjects", False),
         responses={"200": ("json", "Share"), "400": ERROR, "404": ERROR, "409": ERROR}),
    dict(id="ListInstanceGateways", op="GET /org/instance-gateways", permission="org:exits.read", tag="exits",
         params=[], body=None, responses={"200": ("list", "InstanceGateway")}),
    dict(id="UpdateOrgNode", op="PUT /org/nodes/{id}", permission="org:relays.manage", tag="relays",
         params=[shared(ANY, "id", schema=UUID)], body=("json", "OrgNodeInput", True),
         responses={"200": ("json", "OrgNode"), "400": ERROR, "404": ERROR}),
    dict(id="ApproveDeviceRegistration", op="POST /me/device-registrations/{code}/approve", permission="self",
         tag="devices", params=[shared("UserCode", "code")], body=None,
         responses={"200": ("json", "Device"), "403": ERROR, "404": ERROR, "409": ERROR, "429": ERROR}),
    dict(id="GetWireGuardProfile", op="GET /wireguard/profile/{token}", permission="public", tag="devices",
         params=[shared("ProfileToken", "token")], body=None,
         responses={"200": ("binary", "application/x-apple-aspen-config"), "400": ERROR, "410": ERROR,
                    "429": ERROR}),
    dict(id="RevokeAuthKey", op="POST /org/auth-keys/{id}/revoke", permission="org:authkeys.manage",
         tag="authkeys", params=[shared("ID", "id")], body=None, responses={"204": None, "404": ERROR}),
    dict(id="VerifyExternalZone", op="POST /org/external-zones/{id}/verify", permission="org:dns.manage", tag="dns",
         params=[shared("ID", "id")], body=None,
         responses={"200": ("json", "ExternalZone"), "404": ERROR, "409": ERROR}),
    dict(id="CreateMyDNSRule", op="POST /me/dns-rules", permission="self", tag="dns", params=[],
         body=("json", "DNSRuleInput", True),
         responses={"201": ("json", "DNSRule"), "400": ERROR, "403": ERROR, "409": ERROR}),
]

# name: (properties without descriptions, required properties)
SCHEMAS = {
    "InvitationCreate": ({
        "email": string(format="email"), "orgRole": ref("OrgRole"), "local": {"type": "boolean", "default": False},
        "validHours": integer(minimum=1, maximum=720, default=168)}, {"email", "orgRole"}),
    "AuditPage": ({"items": array(ref("AuditEvent")), "nextCursor": STRING}, {"items"}),
    "SetupRequest": ({
        "password": string(minLength=12, maxLength=256), "setupToken": STRING,
        "username": string(pattern="^[a-zA-Z0-9._-]{3,64}$")}, {"password", "setupToken", "username"}),
    "OrgDefaults": ({
        "dnsUpstreams": array(STRING), "idpCheckIntervalSeconds": integer(minimum=60), "ipv4Range": STRING,
        "mappingPoolV4": STRING, "nodeKeyTtlSeconds": integer(minimum=3600), "sessionTtlSeconds": integer(minimum=300),
        "virtualPoolV4": STRING}, "all"),
    "SharedVpnExitInput": ({
        "config": string(maxLength=65536), "name": string(minLength=1, maxLength=64), "type": ref("ExternalExitType")},
        {"name", "type"}),
    "PublicOrg": ({
        "branding": ref("Branding"), "idps": array(ref("PublicIdp")), "localLogin": BOOLEAN, "name": STRING,
        "passkeys": BOOLEAN, "slug": STRING, "status": ref("OrgStatus")}, "all"),
    "LoginPassword": ({
        "authRequest": STRING, "email": string(maxLength=320), "password": string(maxLength=256), "returnTo": STRING,
        "slug": STRING}, {"email", "password"}),
    "UserUpdate": ({
        "orgRole": ref("OrgRole"), "orgRoleSource": enum("local", "idp"), "status": enum("active", "suspended")},
        set()),
    "IdpPreset": ({
        "issuerHint": STRING, "label": STRING, "name": ref("IdpPresetName"), "notes": STRING,
        "rolesClaimFormat": ref("ClaimFormat"), "rolesClaimPath": STRING, "scopes": array(STRING)}, "all"),
    "OrgBrandingUpdate": ({
        "brandingColors": ref("BrandingColors"), "brandingName": string(maxLength=100),
        "name": string(minLength=1, maxLength=100)}, set()),
    "AccountSecurity": ({
        "email": STRING, "idpName": STRING, "local": BOOLEAN, "passkeys": array(ref("Passkey")),
        "passkeysAllowed": BOOLEAN, "password": BOOLEAN, "secondFactorRequired": BOOLEAN, "totp": BOOLEAN},
        {"email", "local", "passkeys", "passkeysAllowed", "password", "secondFactorRequired", "totp"}),
    "TeamRoleInput": ({
        "idpId": STRING, "idpValue": STRING, "name": string(minLength=1, maxLength=100),
        "source": enum("custom", "idp")}, {"name", "source"}),
    "ServiceAccountCreate": ({
        "expiresAt": DATE_TIME, "name": string(minLength=1, maxLength=100), "orgRole": ref("OrgRole")}, "all"),
    "OidcClaimMapping": ({
        "email": BOOLEAN, "groups": BOOLEAN, "groupsClaim": string(maxLength=64), "name": BOOLEAN},
        {"email", "groups", "name"}),
    "ResourcePort": ({
        "id": STRING, "mode": enum("raw", "http", "https", "ssh"), "name": string(maxLength=100),
        "portFrom": integer(minimum=1, maximum=65535), "portTo": integer(minimum=1, maximum=65535),
        "protocol": enum("tcp", "udp"), "scheme": string(maxLength=32)},
        {"mode", "name", "portFrom", "portTo", "protocol"}),
    "DeviceCheckInput": ({
        "description": string(maxLength=1000), "forbidRoot": BOOLEAN, "minAgentVersion": string(maxLength=50),
        "name": string(minLength=1, maxLength=100), "os": array(ref("OSRequirement")),
        "requireDiskEncryption": BOOLEAN, "requireScreenLock": BOOLEAN}, "all"),
    "ShareInput": ({
        "description": string(maxLength=1000), "deviceCheckId": STRING, "portIds": array(STRING),
        "resourceId": STRING, "targetOrgSlug": string(minLength=2, maxLength=40), "validUntil": DATE_TIME},
        {"description", "portIds", "resourceId", "targetOrgSlug"}),
    "ExternalExitInput": ({
        "config": string(maxLength=65536), "gatewayId": STRING, "name": string(minLength=1, maxLength=55),
        "type": ref("ExternalExitType")}, {"gatewayId", "name", "type"}),
    "OrgNodeInput": ({
        "deviceId": STRING, "entryEnabled": BOOLEAN, "publicHostname": string(minLength=1, maxLength=253),
        "region": string(minLength=1, maxLength=100), "relayEnabled": BOOLEAN,
        "relayPort": integer(minimum=1, maximum=65535), "stunPort": integer(minimum=1, maximum=65535)}, "all"),
    "WireGuardFlagConfig": ({
        "endpoint": string(maxLength=253), "maxDevices": integer(minimum=1, maximum=10000),
        "port": integer(minimum=1, maximum=65535)}, set()),
    "WireGuardDeviceUpdate": ({
        "allowedSources": array(STRING, maxItems=64), "endpointFamily": ref("WireGuardEndpointFamily"),
        "gatewayId": STRING, "lan": STRING, "lanAddress": STRING, "name": string(minLength=1, maxLength=63)}, set()),
    "AuthKeyCreate": ({
        "description": string(maxLength=200), "ephemeral": BOOLEAN, "expiresAt": DATE_TIME,
        "flags": array(ref("DeviceFlag")), "networkId": STRING, "reusable": BOOLEAN}, "all"),
    "DomainInput": ({
        "fqdn": string(minLength=3, maxLength=253), "injectHeaders": BOOLEAN, "internalOnly": BOOLEAN,
        "kind": ref("DomainKind"), "maxSessionAgeSeconds": integer(minimum=60),
        "publicPaths": array(string(maxLength=200)), "resourceId": STRING, "resourcePortId": STRING},
        {"fqdn", "injectHeaders", "internalOnly", "kind", "publicPaths", "resourceId"}),
    "FilterListInput": ({
        "format": ref("FilterListFormat"), "name": string(minLength=1, maxLength=100),
        "refreshIntervalSeconds": integer(minimum=3600), "url": string(maxLength=2000)}, {"format", "name", "url"}),
}
ENUMERATIONS = {
    "DeviceState": ["active", "pending_approval", "blocked", "key_expired", "owner_suspended"],
    "IdpPresetName": ["zitadel", "keycloak", "authentik", "entra", "okta", "google", "generic"],
}


def without_descriptions(node):
    """A schema without its descriptions (a property named "description" stays)."""
    if isinstance(node, dict):
        return {k: ({n: without_descriptions(s) for n, s in v.items()} if k == "properties" else without_descriptions(v))
                for k, v in node.items() if k != "description" or not isinstance(v, str)}
    if isinstance(node, list):
        return [without_descriptions(v) for v in node]
    return node


class SpotChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc = apigen.merge(apigen.DEFAULT_SOURCE).doc

    def resolve(self, ref_text):
        node = self.doc
        for token in ref_text[2:].split("/"):
            node = node[token]
        return node

    def test_operations(self):
        for want in OPERATIONS:
            with self.subTest(want["id"]):
                method, path = want["op"].split(" ")
                item = self.doc["paths"].get(path)
                self.assertIsNotNone(item, f"no path {path}")
                op = item.get(method.lower())
                self.assertIsNotNone(op, f"no {method} on {path}")
                self.assertEqual(op.get("operationId"), want["id"])
                self.assertEqual(op.get("x-kestramar-permission"), want["permission"])
                self.assertEqual(op.get("tags"), [want["tag"]])
                self.assertEqual(op.get("x-kestramar-app", False), want.get("app", False))
                if want["permission"] == "public":
                    self.assertEqual(op.get("security"), [])
                else:
                    self.assertNotIn("security", op)

                params = []
                for p in list(item.get("parameters") or []) + list(op.get("parameters") or []):
                    via = INLINE
                    if "$ref" in p:
                        via = p["$ref"].rsplit("/", 1)[1]
                        p = self.resolve(p["$ref"])
                    params.append((p, via))
                self.assertEqual([p["name"] for p, _ in params], [w["name"] for w in want["params"]])
                for (got, via), w in zip(params, want["params"]):
                    self.assertEqual((got["in"], got.get("required", False)), (w["in"], w["required"]), w["name"])
                    if w["via"] != ANY:
                        self.assertEqual(via, w["via"], w["name"])
                    if w["schema"] is not None:
                        self.assertEqual(got["schema"], w["schema"], w["name"])

                body = op.get("requestBody")
                if want["body"] is None:
                    self.assertIsNone(body)
                elif want["body"] == "upload":
                    self.assertEqual(sorted(body["content"]), ["image/jpeg", "image/png", "image/svg+xml", "image/webp"])
                    self.assertIs(body.get("required"), True)
                else:
                    _, schema, required = want["body"]
                    self.assertEqual(body["content"], {"application/json": {"schema": ref(schema)}})
                    self.assertEqual(body.get("required", False), required)

                self.assertEqual(set(op["responses"]), set(want["responses"]))
                for status, shape in want["responses"].items():
                    got = op["responses"][status]
                    if shape == ERROR:
                        self.assertEqual(got, {"$ref": "#/components/responses/Error"}, status)
                    elif shape is None:
                        self.assertNotIn("content", got, status)
                    elif shape[0] == "binary":
                        self.assertEqual(got["content"], {shape[1]: {"schema": {"type": "string", "format": "binary"}}})
                    else:
                        schema = ref(shape[1]) if shape[0] == "json" else array(ref(shape[1]))
                        self.assertEqual(got["content"], {"application/json": {"schema": schema}}, status)

    def test_schema_property_tables(self):
        schemas = self.doc["components"]["schemas"]
        for name, (properties, required) in SCHEMAS.items():
            with self.subTest(name):
                self.assertIn(name, schemas)
                schema = without_descriptions(schemas[name])
                self.assertEqual(schema.get("type"), "object")
                self.assertEqual(schema.get("properties"), properties)
                want_required = set(properties) if required == "all" else required
                self.assertEqual(set(schema.get("required", [])), want_required)
                self.assertEqual(len(schema.get("required", [])), len(want_required))

    def test_enumerations(self):
        for name, values in ENUMERATIONS.items():
            with self.subTest(name):
                self.assertEqual(without_descriptions(self.doc["components"]["schemas"][name]), enum(*values))


if __name__ == "__main__":
    unittest.main()
