"""The API document's self-test: the counts and rules the whole document keeps.

differences(merged) returns one line per difference (empty when the document
is as expected). A count that is off names the operations that carry the
counted value, grouped by the file that defines them, so that the writer of
a file can tell whether the difference is theirs. summary(merged, sizes)
gives the per-file counts that --check prints.
"""

import re
from collections import Counter, defaultdict

METHODS = ("delete", "get", "patch", "post", "put")  # the order of operations within a path
PATH_ITEM_KEYS = set(METHODS) | {"parameters"}
OPERATION_KEYS = {"operationId", "tags", "x-kestramar-permission", "x-kestramar-app", "responses", "parameters",
                  "requestBody", "description", "summary", "security"}
ERROR_REF = "#/components/responses/Error"
IMAGE_UPLOAD_TYPES = {"image/jpeg", "image/png", "image/svg+xml", "image/webp"}
BINARY = {"type": "string", "format": "binary"}
NAMES_LISTED = 40  # longer lists of operations are given as counts per file

EXPECTED = {
    "operations": 221,
    "paths": 156,
    "methods": {"get": 73, "post": 82, "put": 23, "patch": 6, "delete": 37},
    "tags": [("public", 24), ("setup", 1), ("admin-auth", 13), ("instance", 26), ("org", 21), ("idps", 8),
             ("users", 9), ("teams", 10), ("tokens", 9), ("audit", 1), ("devices", 17), ("networks", 5),
             ("authkeys", 4), ("relays", 4), ("access", 33), ("dns", 23), ("exits", 5), ("oidc", 8)],
    "permission_kinds": {"public": 28, "superadmin": 29, "superadmin:partial": 9, "self": 37, "org": 118},
    # area: (operations needing "read", operations needing "manage")
    "org_permissions": {
        "accessrules": (2, 4), "audit": (1, 0), "authkeys": (2, 2), "devicechecks": (1, 3), "dns": (8, 12),
        "exits": (2, 3), "idp": (3, 5), "invitations": (1, 2), "networks": (2, 3), "oidc": (2, 6), "org": (4, 7),
        "relays": (1, 3), "resources": (2, 10), "serviceaccounts": (1, 3), "shares": (1, 4), "teams": (2, 8),
        "tokens": (1, 1), "users": (2, 4)},
    "app_operations": {"GetMe", "ListResources", "GetResourceIcon", "GetSelfhstIcon", "GetAppIcon", "GetPublicOrg",
                       "GetPublicOrgLogo"},
    "parameter_uses": {"ID": 93, "Cursor": 2, "Limit": 2, "InvitationToken": 4, "ProfileToken": 1, "ResetToken": 2,
                       "RoleID": 2, "RouteID": 2, "Slug": 2, "UserCode": 3, "DeviceID": 0},
    "inline_parameters": 13,
    "path_level_parameters": {"/instance/gateways/{id}/vpn-exits/{vpnId}"},
    "schemas": 193,
    "object_schemas": 164,
    "enum_schemas": 29,
    "enumerations": 65,
    "error_statuses": {"400": 91, "401": 10, "403": 49, "404": 110, "409": 60, "410": 2, "429": 6},
    "error_references": 328,
    "success_statuses": {"200": 141, "201": 31, "204": 49},
    "json_bodies": 85,
    "optional_bodies": {"AcceptShare", "RotateWireGuardConfig"},
    "raw_uploads": 2,
    "list_answers": 38,
    "image_downloads": 3,
    "profile_downloads": 1,
    "descriptions": 57,
    "summaries": 11,
    "query_operations": {"AdminPasskeyRegisterFinish", "CheckResourceAccess", "DeleteOrg", "ListAuditEvents",
                         "ListInstanceAuditEvents", "ListOidcSessions", "ListUsers", "LoginEnrollPasskeyFinish",
                         "MyPasskeyRegisterFinish"},
}

SHARED_PARAMETERS = {
    "Cursor": {"name": "cursor", "in": "query", "required": False, "schema": {"type": "string"}},
    "DeviceID": {"name": "deviceId", "in": "path", "required": True, "schema": {"type": "string", "format": "uuid"}},
    "ID": {"name": "id", "in": "path", "required": True, "schema": {"type": "string", "format": "uuid"}},
    "InvitationToken": {"name": "token", "in": "path", "required": True,
                        "schema": {"type": "string", "minLength": 20, "maxLength": 200}},
    "Limit": {"name": "limit", "in": "query", "required": False,
              "schema": {"type": "integer", "minimum": 1, "maximum": 500, "default": 100}},
    "ProfileToken": {"name": "token", "in": "path", "required": True,
                     "schema": {"type": "string", "minLength": 20, "maxLength": 200}},
    "ResetToken": {"name": "token", "in": "path", "required": True,
                   "schema": {"type": "string", "minLength": 20, "maxLength": 200}},
    "RoleID": {"name": "roleId", "in": "path", "required": True, "schema": {"type": "string", "format": "uuid"}},
    "RouteID": {"name": "routeId", "in": "path", "required": True, "schema": {"type": "string", "format": "uuid"}},
    "Slug": {"name": "slug", "in": "path", "required": True,
             "schema": {"type": "string", "pattern": "^[a-z0-9-]{2,40}$"}},
    "UserCode": {"name": "code", "in": "path", "required": True,
                 "schema": {"type": "string", "minLength": 8, "maxLength": 9}},
}
SECURITY_SCHEMES = {
    "session": {"type": "apiKey", "in": "cookie", "name": "__Host-kestramar_session"},
    "admin": {"type": "apiKey", "in": "cookie", "name": "__Host-kestramar_admin"},
    "bearer": {"type": "http", "scheme": "bearer"},
}
PATH_LEVEL_PARAMETERS = [
    {"$ref": "#/components/parameters/ID"},
    {"name": "vpnId", "in": "path", "required": True, "schema": {"type": "string", "format": "uuid"}},
]
ERROR_SCHEMA_PROPERTIES = {"code": "string", "message": "string", "field": "string"}

OPERATION_ID = re.compile(r"^[A-Z][A-Za-z0-9]*$")
PROPERTY_NAME = re.compile(r"^[a-z][A-Za-z0-9]*$")
ORG_PERMISSION = re.compile(r"^org:([a-z]+)\.(read|manage)$")
TEMPLATE_PARAMETER = re.compile(r"\{([^}]*)\}")


class Operation:
    def __init__(self, path, method, body, file, path_parameters):
        self.path = path
        self.method = method
        self.body = body if isinstance(body, dict) else {}
        self.file = file or "?"
        self.id = self.body.get("operationId") or f"{method.upper()} {path}"
        self.path_parameters = path_parameters  # the path item's own list

    @property
    def parameters(self):
        return list(self.path_parameters) + list(self.body.get("parameters") or [])

    @property
    def tags(self):
        tags = self.body.get("tags")
        return tags if isinstance(tags, list) else []

    @property
    def permission(self):
        return self.body.get("x-kestramar-permission")

    @property
    def responses(self):
        r = self.body.get("responses")
        return r if isinstance(r, dict) else {}


def operations(doc, operation_file):
    out = []
    for path in sorted(doc.get("paths") or {}):
        item = doc["paths"][path] or {}
        for method in METHODS:
            if method in item:
                out.append(Operation(path, method, item[method], operation_file.get((path, method)),
                                     item.get("parameters") or []))
    return out


def named(ops):
    """The operations grouped by file: "a.yaml: X, Y; b.yaml: Z", or counts per file when many."""
    by_file = defaultdict(list)
    for op in ops:
        by_file[op.file].append(op.id)
    if not by_file:
        return "none"
    if len(ops) > NAMES_LISTED:
        return "by file " + ", ".join(f"{f} {len(ids)}" for f, ids in sorted(by_file.items()))
    return "; ".join(f"{f}: {', '.join(ids)}" for f, ids in sorted(by_file.items()))


class Checker:
    def __init__(self, merged):
        self.doc = merged.doc
        self.merged = merged
        self.diffs = []
        self.ops = operations(self.doc, merged.operation_file)
        components = self.doc.get("components") or {}
        self.schemas = components.get("schemas") or {}
        self.parameters = components.get("parameters") or {}

    def differ(self, text):
        self.diffs.append(text)

    def count(self, label, carriers, expected):
        if len(carriers) != expected:
            self.differ(f"{label}: {len(carriers)} operations, expected {expected}; carried by {named(carriers)}")

    def same_set(self, label, carriers, expected):
        got = {op.id for op in carriers}
        if got != expected:
            parts = []
            if expected - got:
                parts.append("missing " + ", ".join(sorted(expected - got)))
            extra = [op for op in carriers if op.id not in expected]
            if extra:
                parts.append("not expected " + named(extra))
            self.differ(f"{label}: " + "; ".join(parts))

    def resolve(self, ref):
        """The target of an internal reference, or None."""
        if not isinstance(ref, str) or not ref.startswith("#/"):
            return None
        node = self.doc
        for token in ref[2:].split("/"):
            token = token.replace("~1", "/").replace("~0", "~")
            if not isinstance(node, dict) or token not in node:
                return None
            node = node[token]
        return node

    def parameter(self, p):
        """A parameter with its reference followed, and the shared name it was reached by (or None)."""
        if isinstance(p, dict) and "$ref" in p:
            ref = p["$ref"]
            prefix = "#/components/parameters/"
            name = ref[len(prefix):] if isinstance(ref, str) and ref.startswith(prefix) else None
            return self.resolve(ref) or {}, name
        return (p if isinstance(p, dict) else {}), None

    # --- the checks ----------------------------------------------------

    def check_top_level(self):
        doc = self.doc
        if doc.get("openapi") != "3.0.3":
            self.differ(f"openapi is {doc.get('openapi')!r}, expected '3.0.3'")
        info = doc.get("info") or {}
        for key, want in (("title", "Kestramar API"), ("version", "1.0.0"), ("license", {"name": "Apache-2.0"})):
            if info.get(key) != want:
                self.differ(f"info.{key} is {info.get(key)!r}, expected {want!r}")
        description = info.get("description") or ""
        for word in ("x-kestramar-permission", "public", "superadmin", "superadmin:partial", "self", "org:"):
            if word not in description:
                self.differ(f"info.description does not mention {word!r}")
        if doc.get("servers") != [{"url": "/api/v1"}]:
            self.differ(f"servers is {doc.get('servers')!r}, expected one server with url /api/v1")
        if doc.get("security") != [{"session": []}, {"bearer": []}]:
            self.differ(f"security is {doc.get('security')!r}, expected session or bearer, each without scopes")
        want_tags = [{"name": name} for name, _ in EXPECTED["tags"]]
        if doc.get("tags") != want_tags:
            self.differ(f"tags are {doc.get('tags')!r}, expected the 18 names in order, each with a name only")
        components = doc.get("components") or {}
        extra = sorted(set(components) - {"parameters", "responses", "schemas", "securitySchemes"})
        if extra:
            self.differ(f"components hold unexpected members {', '.join(extra)}")
        responses = components.get("responses") or {}
        want_error = {"description": "Error",
                      "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
        if responses != {"Error": want_error}:
            self.differ(f"components.responses is {responses!r}, expected only Error")
        schemes = components.get("securitySchemes") or {}
        if set(schemes) != set(SECURITY_SCHEMES):
            self.differ(f"securitySchemes are {sorted(schemes)}, expected {sorted(SECURITY_SCHEMES)}")
        for name, want in SECURITY_SCHEMES.items():
            got = {k: v for k, v in (schemes.get(name) or {}).items() if k != "description"}
            if name in schemes and got != want:
                self.differ(f"securitySchemes.{name} is {got!r}, expected {want!r}")
        if "description" not in (schemes.get("bearer") or {}):
            self.differ("securitySchemes.bearer has no description")
        error = self.schemas.get("Error") or {}
        props = error.get("properties") or {}
        if (error.get("type") != "object" or {k: (v or {}).get("type") for k, v in props.items()} != ERROR_SCHEMA_PROPERTIES
                or list(props) != list(ERROR_SCHEMA_PROPERTIES) or error.get("required") != ["code", "message"]):
            self.differ("schema Error is not an object of code, message (both required) and field, all strings")

    def check_paths_and_operations(self):
        paths = self.doc.get("paths") or {}
        if len(paths) != EXPECTED["paths"]:
            self.differ(f"paths: {len(paths)} templates, expected {EXPECTED['paths']}")
        for path, item in sorted(paths.items()):
            extra = sorted(set(item or {}) - PATH_ITEM_KEYS)
            if extra:
                self.differ(f"path {path} has unexpected members {', '.join(extra)}")
            if not any(m in (item or {}) for m in METHODS):
                self.differ(f"path {path} has no operation")
        if len(self.ops) != EXPECTED["operations"]:
            self.differ(f"operations: {len(self.ops)}, expected {EXPECTED['operations']}")
        for method, want in EXPECTED["methods"].items():
            self.count(method.upper(), [op for op in self.ops if op.method == method], want)

        ids = Counter(op.id for op in self.ops)
        for op in self.ops:
            extra = sorted(set(op.body) - OPERATION_KEYS)
            if extra:
                self.differ(f"{op.id} ({op.file}) has unexpected members {', '.join(extra)}")
            if not OPERATION_ID.match(str(op.body.get("operationId") or "")):
                self.differ(f"{op.id} ({op.file}) has no operationId in upper camel case")
            if ids[op.id] > 1:
                self.differ(f"operationId {op.id} is used {ids[op.id]} times")
            if not op.responses:
                self.differ(f"{op.id} ({op.file}) has no responses")

    def check_tags(self):
        names = [name for name, _ in EXPECTED["tags"]]
        for op in self.ops:
            if len(op.tags) != 1 or op.tags[0] not in names:
                self.differ(f"{op.id} ({op.file}) has tags {op.tags!r}, expected exactly one of the 18")
        for name, want in EXPECTED["tags"]:
            self.count(f"tag {name}", [op for op in self.ops if op.tags == [name]], want)

    def check_permissions(self):
        kinds = defaultdict(list)
        org = defaultdict(list)
        for op in self.ops:
            perm = op.permission
            m = ORG_PERMISSION.match(perm) if isinstance(perm, str) else None
            if m:
                kinds["org"].append(op)
                org[(m.group(1), m.group(2))].append(op)
            elif perm in EXPECTED["permission_kinds"] and perm != "org":
                kinds[perm].append(op)
            else:
                self.differ(f"{op.id} ({op.file}) has permission {perm!r}, which is none of the allowed values")
        for kind, want in EXPECTED["permission_kinds"].items():
            self.count(f"permission {kind if kind != 'org' else 'org:…'}", kinds[kind], want)
        want_org = {}
        for area, (read, manage) in EXPECTED["org_permissions"].items():
            if read:
                want_org[(area, "read")] = read
            if manage:
                want_org[(area, "manage")] = manage
        if len(want_org) != 35:
            raise AssertionError("the table of organisation permissions must name 35")
        for key in sorted(set(want_org) | set(org)):
            self.count(f"permission org:{key[0]}.{key[1]}", org.get(key, []), want_org.get(key, 0))

    def check_security_and_extensions(self):
        public = [op for op in self.ops if op.permission == "public"]
        declared = [op for op in self.ops if "security" in op.body]
        for op in declared:
            if op.body["security"] != []:
                names = [n for req in op.body["security"] or [] for n in (req or {})]
                self.differ(f"{op.id} ({op.file}) declares security {names!r}, expected none or the empty list"
                            + (" (never admin)" if "admin" in names else ""))
        self.same_set("operations with an empty security list (expected exactly the public ones)",
                      [op for op in declared if op.body["security"] == []], {op.id for op in public})
        apps = [op for op in self.ops if "x-kestramar-app" in op.body]
        for op in apps:
            if op.body["x-kestramar-app"] is not True or op.method != "get":
                self.differ(f"{op.id} ({op.file}): x-kestramar-app must be true and only on GET operations")
        self.same_set("x-kestramar-app operations", apps, EXPECTED["app_operations"])

        def walk(node, where):
            if isinstance(node, dict):
                for k, v in node.items():
                    if isinstance(k, str) and k.startswith("x-") and not (
                            k in ("x-kestramar-permission", "x-kestramar-app") and re.match(r"^/paths/[^/]+/[a-z]+$", where)):
                        self.differ(f"extension {k} at {where or '/'} is not allowed")
                    walk(v, f"{where}/{k.replace('~', '~0').replace('/', '~1')}")
            elif isinstance(node, list):
                for i, v in enumerate(node):
                    walk(v, f"{where}/{i}")
        walk(self.doc, "")

    def check_parameters(self):
        for name, want in SHARED_PARAMETERS.items():
            if self.parameters.get(name) != want:
                self.differ(f"shared parameter {name} is {self.parameters.get(name)!r}, expected {want!r}")
        extra = sorted(set(self.parameters) - set(SHARED_PARAMETERS))
        if extra:
            self.differ(f"unexpected shared parameters {', '.join(extra)}")

        uses = defaultdict(list)
        inline = []
        query_ops = []
        paths = self.doc.get("paths") or {}
        level = [p for p, item in paths.items() if "parameters" in (item or {})]
        if set(level) != EXPECTED["path_level_parameters"]:
            self.differ(f"path-level parameters on {sorted(level)}, expected only on "
                        f"{sorted(EXPECTED['path_level_parameters'])}")
        for path in EXPECTED["path_level_parameters"]:
            got = (paths.get(path) or {}).get("parameters")
            if got != PATH_LEVEL_PARAMETERS:
                self.differ(f"path-level parameters of {path} are {got!r}, expected {PATH_LEVEL_PARAMETERS!r}")
        # Path-level parameters count once as uses of the shared ones, with the
        # path's first operation; the inline count is of those declared on
        # operations.
        counted_paths = set()
        for op in self.ops:
            declared = list(op.body.get("parameters") or [])
            for p in declared:
                resolved, shared = self.parameter(p)
                if shared is None:
                    inline.append((op, resolved))
            if op.path not in counted_paths:
                declared = list(op.path_parameters) + declared
                counted_paths.add(op.path)
            for p in declared:
                _, shared = self.parameter(p)
                if shared is not None:
                    uses[shared].append(op)
            in_path = []
            has_query = False
            for p in op.parameters:
                resolved, shared = self.parameter(p)
                where = resolved.get("in")
                schema = resolved.get("schema") or {}
                label = f"{op.id} ({op.file}) parameter {resolved.get('name')!r}"
                if "$ref" in (p or {}) and shared is None:
                    self.differ(f"{label}: refers to {p['$ref']!r}, not to a shared parameter")
                if where == "path":
                    in_path.append(resolved.get("name"))
                    if resolved.get("required") is not True:
                        self.differ(f"{label}: a path parameter must be required")
                elif where == "query":
                    has_query = True
                    if "required" not in resolved:
                        self.differ(f"{label}: a query parameter states required true or false")
                else:
                    self.differ(f"{label}: in {where!r}, expected path or query")
                if schema.get("format") == "uuid" and where != "path":
                    self.differ(f"{label}: format uuid outside a path parameter")
                if not schema:
                    self.differ(f"{label}: has no schema")
            if has_query:
                query_ops.append(op)
            template = TEMPLATE_PARAMETER.findall(op.path)
            if sorted(template) != sorted(in_path):
                self.differ(f"{op.id} ({op.file}): path parameters {sorted(in_path)} do not match the template {op.path}")
        for name, want in EXPECTED["parameter_uses"].items():
            self.count(f"uses of shared parameter {name}", uses.get(name, []), want)
        if len(inline) != EXPECTED["inline_parameters"]:
            listed = "; ".join(f"{op.id} {p.get('name')}" for op, p in inline)
            self.differ(f"inline parameters of operations: {len(inline)}, expected {EXPECTED['inline_parameters']}: {listed}")
        self.same_set("operations with query parameters", query_ops, EXPECTED["query_operations"])

    def check_responses(self):
        errors = defaultdict(list)
        successes = defaultdict(list)
        lists, images, profiles = [], [], []
        for op in self.ops:
            for status, resp in op.responses.items():
                label = f"{op.id} ({op.file}) response {status}"
                resp = resp if isinstance(resp, dict) else {}
                if status in EXPECTED["error_statuses"]:
                    if resp != {"$ref": ERROR_REF}:
                        self.differ(f"{label}: an error status must be exactly {{$ref: {ERROR_REF}}}")
                    else:
                        errors[status].append(op)
                    continue
                if status not in EXPECTED["success_statuses"]:
                    self.differ(f"{label}: status {status} is none of the expected ones")
                    continue
                successes[status].append(op)
                if "$ref" in resp:
                    self.differ(f"{label}: success responses are declared inline")
                    continue
                if not resp.get("description"):
                    self.differ(f"{label}: has no description")
                content = resp.get("content")
                if status == "204":
                    if content is not None:
                        self.differ(f"{label}: a 204 response has no content")
                    continue
                if not isinstance(content, dict) or len(content) != 1:
                    self.differ(f"{label}: expected exactly one media type")
                    continue
                (media, body), = content.items()
                schema = (body or {}).get("schema") or {}
                if media == "application/json":
                    if set(schema) == {"$ref"}:
                        pass
                    elif schema.get("type") == "array" and set(schema) == {"type", "items"} and \
                            set(schema.get("items") or {}) == {"$ref"}:
                        lists.append(op)
                    else:
                        self.differ(f"{label}: the body must refer to a component schema (or be an array of one)")
                elif media == "image/*" and schema == BINARY:
                    images.append(op)
                elif media == "application/x-apple-aspen-config" and schema == BINARY:
                    profiles.append(op)
                else:
                    self.differ(f"{label}: unexpected body {media} {schema!r}")
        total = sum(len(v) for v in errors.values())
        if total != EXPECTED["error_references"]:
            self.differ(f"references to the Error response: {total}, expected {EXPECTED['error_references']}")
        for status, want in EXPECTED["error_statuses"].items():
            self.count(f"status {status} (Error)", errors.get(status, []), want)
        for status, want in EXPECTED["success_statuses"].items():
            self.count(f"status {status}", successes.get(status, []), want)
        self.count("list answers", lists, EXPECTED["list_answers"])
        self.count("image downloads", images, EXPECTED["image_downloads"])
        self.count("configuration profile downloads", profiles, EXPECTED["profile_downloads"])

    def check_request_bodies(self):
        json_bodies, uploads, optional = [], [], []
        for op in self.ops:
            body = op.body.get("requestBody")
            if body is None:
                continue
            label = f"{op.id} ({op.file}) request body"
            body = body if isinstance(body, dict) else {}
            content = body.get("content") or {}
            if set(content) == {"application/json"}:
                json_bodies.append(op)
                schema = (content["application/json"] or {}).get("schema") or {}
                if set(schema) != {"$ref"}:
                    self.differ(f"{label}: the schema must refer to a component schema")
                if body.get("required") is not True:
                    optional.append(op)
                    if "required" in body and body["required"] is not False:
                        self.differ(f"{label}: required is {body['required']!r}")
            elif set(content) == IMAGE_UPLOAD_TYPES:
                uploads.append(op)
                if any((content[t] or {}).get("schema") != BINARY for t in content):
                    self.differ(f"{label}: every image type takes {BINARY!r}")
                if body.get("required") is not True:
                    self.differ(f"{label}: an upload is required")
            else:
                self.differ(f"{label}: unexpected media types {sorted(content)}")
        self.count("JSON request bodies", json_bodies, EXPECTED["json_bodies"])
        self.same_set("optional JSON request bodies", optional, EXPECTED["optional_bodies"])
        self.count("raw image uploads", uploads, EXPECTED["raw_uploads"])

    def check_texts(self):
        self.count("operations with a description", [op for op in self.ops if "description" in op.body],
                   EXPECTED["descriptions"])
        self.count("operations with a summary", [op for op in self.ops if "summary" in op.body],
                   EXPECTED["summaries"])

    def check_schemas(self):
        file_of = self.merged.schema_file
        if len(self.schemas) != EXPECTED["schemas"]:
            self.differ(f"schemas: {len(self.schemas)}, expected {EXPECTED['schemas']}")
        enums, objects = [], []
        inline_enums = []

        def walk(node, where, top):
            if isinstance(node, dict):
                if "enum" in node and not top:
                    inline_enums.append(where)
                if node.get("format") == "uuid":
                    self.differ(f"{where}: format uuid inside a schema (identifiers in bodies are plain strings)")
                props = node.get("properties")
                if isinstance(props, dict):
                    for name in props:
                        if not PROPERTY_NAME.match(name):
                            self.differ(f"{where}: property {name!r} is not lower camel case")
                    missing = [r for r in node.get("required") or [] if r not in props]
                    if missing:
                        self.differ(f"{where}: required names {missing}, which are not properties")
                    if "required" in node and not node["required"]:
                        self.differ(f"{where}: an empty required list (leave it out)")
                for k, v in node.items():
                    if k == "properties" and isinstance(v, dict):
                        for name, prop in v.items():
                            walk(prop, f"{where}.{name}", False)
                    elif k not in ("enum", "default", "example", "required"):
                        walk(v, f"{where}.{k}", False)
            elif isinstance(node, list):
                for i, v in enumerate(node):
                    walk(v, f"{where}[{i}]", False)

        for name, schema in self.schemas.items():
            schema = schema if isinstance(schema, dict) else {}
            where = f"{name} ({file_of.get(name, '?')})"
            if "enum" in schema:
                enums.append(name)
                if schema.get("type") != "string" or set(schema) - {"type", "enum", "description"}:
                    self.differ(f"schema {where}: an enumeration is {{type: string, enum: [...]}}")
            elif schema.get("type") == "object" or "allOf" in schema:
                objects.append(name)
            else:
                self.differ(f"schema {where} is neither an object nor an enumeration")
            walk(schema, where, True)
        for label, got, want in (("object schemas", objects, EXPECTED["object_schemas"]),
                                 ("enumeration schemas", enums, EXPECTED["enum_schemas"])):
            if len(got) != want:
                by_file = Counter(file_of.get(n, "?") for n in got)
                self.differ(f"{label}: {len(got)}, expected {want}; by file "
                            + ", ".join(f"{f} {n}" for f, n in sorted(by_file.items())))
        # Inline enumerations in parameters count too.
        for op in self.ops:
            for p in op.body.get("parameters") or []:
                resolved, shared = self.parameter(p)
                if shared is None and "enum" in (resolved.get("schema") or {}):
                    inline_enums.append(f"{op.id} parameter {resolved.get('name')}")
        for p in (self.doc.get("paths") or {}).get(next(iter(EXPECTED["path_level_parameters"])), {}).get(
                "parameters") or []:
            resolved, shared = self.parameter(p)
            if shared is None and "enum" in (resolved.get("schema") or {}):
                inline_enums.append(f"path parameter {resolved.get('name')}")
        total = len(enums) + len(inline_enums)
        if total != EXPECTED["enumerations"]:
            self.differ(f"enumerations: {total} ({len(enums)} schemas and {len(inline_enums)} inline), expected "
                        f"{EXPECTED['enumerations']}; inline at " + ", ".join(inline_enums))

    def check_references(self):
        used = set()

        def walk(node, where):
            if isinstance(node, dict):
                ref = node.get("$ref")
                if isinstance(ref, str):
                    if ref.startswith("#/components/schemas/"):
                        used.add(ref[len("#/components/schemas/"):])
                    if not ref.startswith("#/"):
                        self.differ(f"{where}: reference {ref!r} names another document")
                    elif self.resolve(ref) is None:
                        self.differ(f"{where}: reference {ref!r} does not resolve")
                    elif len(node) > 1:
                        self.differ(f"{where}: members beside $ref {sorted(set(node) - {'$ref'})} are ignored")
                for k, v in node.items():
                    if k in ("enum", "default", "example"):
                        continue
                    walk(v, f"{where}/{k}")
            elif isinstance(node, list):
                for i, v in enumerate(node):
                    walk(v, f"{where}/{i}")
        walk(self.doc, "")
        unused = [f"{n} ({self.merged.schema_file.get(n, '?')})" for n in self.schemas if n not in used]
        if unused:
            self.differ("schemas that nothing refers to: " + ", ".join(unused))

    def run(self):
        for check in (self.check_top_level, self.check_paths_and_operations, self.check_tags, self.check_permissions,
                      self.check_security_and_extensions, self.check_parameters, self.check_responses,
                      self.check_request_bodies, self.check_texts, self.check_schemas, self.check_references):
            check()
        return self.diffs


def differences(merged):
    return Checker(merged).run()


def summary(merged, sizes):
    """One line of counts per file, and the sizes of the stored form."""
    ops = operations(merged.doc, merged.operation_file)
    statuses = ["200", "201", "204"] + list(EXPECTED["error_statuses"])
    columns = ["ops", "GET", "POST", "PUT", "PATCH", "DEL", "schemas", "descr", "summ"] + statuses
    rows = []
    schema_count = Counter(merged.schema_file.values())
    for f in merged.files + ["total"]:
        mine = [op for op in ops if op.file == f or f == "total"]
        methods = Counter(op.method for op in mine)
        status = Counter(s for op in mine for s in op.responses)
        row = [len(mine), methods["get"], methods["post"], methods["put"], methods["patch"], methods["delete"],
               sum(schema_count.values()) if f == "total" else schema_count[f],
               sum("description" in op.body for op in mine), sum("summary" in op.body for op in mine)]
        row += [status[s] for s in statuses]
        rows.append((f, row))
    width = max(len(f) for f, _ in rows)
    lines = [" " * width + "".join(f"{c:>8}" for c in columns)]
    for f, row in rows:
        lines.append(f"{f:<{width}}" + "".join(f"{v:>8}" for v in row))
    json_size, compressed, pieces = sizes
    lines.append(f"stored form: compact JSON {json_size} bytes, raw DEFLATE {compressed} bytes, {pieces} pieces")
    return "\n".join(lines)
