"""Generates the API's records, string enumerations and their JSON code.

Input: the merged document (apigen.merge) and the file each schema came
from. Output (one folder, normally gen/internal/api/gen/records):

  <fragment>.h       the records and enumerations of one YAML fragment
                     (access-rules.yaml gives access_rules.h), with the
                     declarations of their JSON writers and decoders; it
                     includes the headers of the fragments it refers to and
                     no JSON library
  <fragment>_read.h  the fragment's record readers, for the generated units
  json_1.cpp ...     Valid of the enumerations, the writers and the readers,
    json_3.cpp       the fragments spread over three units by size
  fixtures.h/.cpp    two fixtures per record for the tests: every field set
                     (or only the required ones), one element per list,
                     values distinct within a record and within the schema's
                     constraints (lengths, patterns, bounds, enumerations)

The rules: one record per object schema, fields in the alphabetical order
of the properties, each named by its property with the first letter in
upper case; required properties plain, optional ones std::optional; string
→ std::string, date-time → Time, email → Email, integer → std::int64_t,
number → float, boolean → bool, array → std::vector, an object with
additionalProperties → JsonMap, $ref → that schema's type. A schema that is
an enumeration gives a type of its name; an inline enumeration on a
property (or on the items of a list property) gives a type named by the
schema and the property ("SigningKey" + "alg" → SigningKeyAlg). allOf of
schemas and inline objects is flattened into one record. Schemas that are
free-form objects (additionalProperties only) have no record. Anything else
is refused, naming the schema and property, so that a new construct in the
document is noticed here rather than mistranslated.

Files whose text did not change are not rewritten.
"""

import os
import re

NAMESPACE = "kestramar::apigen"
INCLUDE_DIR = "internal/api/gen/records"
SOURCE_DIR = "internal/api/gen/openapi"
PROPERTY_NAME = re.compile(r"^[a-z][A-Za-z0-9]*$")
ENUM_VALUE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_]*$")
FRAGMENT_NAME = re.compile(r"^[a-z][a-z0-9_]*$")
RUNTIME_TYPES = {"Time", "Email", "JsonMap", "RawJson"}
COMMENT_WIDTH = 100
UNITS = 3  # source units of the writers and readers (CMakeLists.txt lists json_1.cpp ... json_3.cpp)

# Sample strings for the fixtures of properties with a pattern; the first
# that matches (and fits the lengths) is taken.
PATTERN_SAMPLES = ["team-1", "user.name", "#1a2b3c", "123456"]


class Error(Exception):
    pass


# Types are tuples: ("string",), ("int64",), ("bool",), ("float",),
# ("time",), ("email",), ("map",), ("enum", name), ("record", name),
# ("list", item type).


class Field:
    def __init__(self, prop, required, type_, schema):
        self.prop = prop
        self.name = prop[0].upper() + prop[1:]
        self.required = required
        self.type = type_
        self.schema = schema  # the property's schema, for comments and fixtures


class Record:
    def __init__(self, name, fragment, fields, description):
        self.name = name
        self.fragment = fragment
        self.fields = fields
        self.description = description


class Enum:
    def __init__(self, name, fragment, values, description):
        self.name = name
        self.fragment = fragment
        self.values = values
        self.description = description


class Model:
    def __init__(self, records, enums, fragments, fragment_files, list_bodies):
        self.records = records  # name -> Record, in document order
        self.enums = enums  # name -> Enum, in document order
        self.fragments = fragments  # C++ names, in merge order
        self.fragment_files = fragment_files  # C++ name -> YAML file name
        self.list_bodies = list_bodies  # records that a body holds a list of


def fragment_name(file_name):
    name = os.path.splitext(file_name)[0].replace("-", "_")
    if not FRAGMENT_NAME.match(name):
        raise Error(f"{file_name}: a fragment's name must be lower case letters, digits, '-' and '_'")
    return name


def constant_name(value):
    return "k" + "".join(part[:1].upper() + part[1:] for part in value.split("_"))


def is_free_form(schema):
    return schema.get("type") == "object" and "properties" not in schema and "allOf" not in schema \
        and schema.get("additionalProperties") not in (None, False)


def is_record_schema(schema):
    return "allOf" in schema or (schema.get("type") == "object" and "properties" in schema)


def build(merged):
    schemas = merged.doc.get("components", {}).get("schemas", {})
    files = {name: fragment_name(f) for name, f in merged.schema_file.items()}
    records, enums, fields_of = {}, {}, {}

    def add_enum(name, fragment, values, description, where, inline):
        if not isinstance(values, list) or not values:
            raise Error(f"{where}: an enumeration needs a list of values")
        for v in values:
            if not isinstance(v, str) or not ENUM_VALUE.match(v):
                raise Error(f"{where}: enumeration value {v!r} is not a word of letters, digits and '_'")
        if len(set(values)) != len(values):
            raise Error(f"{where}: an enumeration value is listed twice")
        consts = [constant_name(v) for v in values]
        if len(set(consts)) != len(consts):
            raise Error(f"{where}: two values of {name} give the same constant name")
        if name in enums or (inline and name in schemas):
            raise Error(f"{where}: the type name {name} is taken")
        enums[name] = Enum(name, fragment, list(values), description)

    def type_of(owner, prop, p, where, in_list=False):
        if not isinstance(p, dict):
            raise Error(f"{where}: the property's schema is not a mapping")
        if "$ref" in p:
            ref = p["$ref"]
            prefix = "#/components/schemas/"
            target = ref[len(prefix):] if ref.startswith(prefix) else None
            if target not in schemas:
                raise Error(f"{where}: $ref {ref} names no component schema")
            t = schemas[target]
            if "enum" in t:
                return ("enum", target)
            if is_record_schema(t):
                return ("record", target)
            raise Error(f"{where}: $ref {ref} names a schema that has no record")
        for k in ("allOf", "oneOf", "anyOf"):
            if k in p:
                raise Error(f"{where}: {k} inside a property is not supported")
        kind, fmt = p.get("type"), p.get("format")
        if "enum" in p:
            if kind != "string":
                raise Error(f"{where}: only string enumerations are supported")
            name = owner + prop[0].upper() + prop[1:]
            add_enum(name, files[owner], p["enum"], p.get("description"), where, inline=True)
            return ("enum", name)
        if kind == "string":
            if fmt == "date-time":
                return ("time",)
            if fmt == "email":
                return ("email",)
            if fmt == "binary":
                raise Error(f"{where}: a binary string inside a record is not supported")
            return ("string",)
        if kind == "integer":
            if fmt not in (None, "int64"):
                raise Error(f"{where}: integer format {fmt} is not supported")
            return ("int64",)
        if kind == "number":
            return ("float",)
        if kind == "boolean":
            return ("bool",)
        if kind == "array":
            if in_list:
                raise Error(f"{where}: lists of lists are not supported")
            if "items" not in p:
                raise Error(f"{where}: an array needs items")
            return ("list", type_of(owner, prop, p["items"], where + "[]", in_list=True))
        if kind == "object":
            if "properties" in p:
                raise Error(f"{where}: an inline object is not supported; refer to a component schema")
            if p.get("additionalProperties") not in (None, False):
                return ("map",)
            raise Error(f"{where}: an object without properties needs additionalProperties")
        raise Error(f"{where}: type {kind!r} is not supported")

    def record_fields(name, stack=()):
        if name in fields_of:
            return fields_of[name]
        if name in stack:
            raise Error(f"schema {name}: allOf refers to itself")
        schema = schemas[name]
        parts = schema["allOf"] if "allOf" in schema else [schema]
        if "allOf" in schema and ("properties" in schema or "required" in schema):
            raise Error(f"schema {name}: properties beside allOf are not supported; put them in an allOf part")
        by_prop = {}
        for i, part in enumerate(parts):
            where = f"schema {name}" + (f" allOf[{i}]" if "allOf" in schema else "")
            if "$ref" in part:
                ref = part["$ref"]
                target = ref.rsplit("/", 1)[-1]
                if not ref.startswith("#/components/schemas/") or target not in schemas \
                        or not is_record_schema(schemas[target]):
                    raise Error(f"{where}: $ref {ref} names no object schema")
                part_fields = record_fields(target, stack + (name,))
            else:
                if part.get("type", "object") != "object" or "properties" not in part:
                    raise Error(f"{where}: an allOf part must be a $ref or an object with properties")
                props = part["properties"]
                required = part.get("required", [])
                if not isinstance(props, dict) or not isinstance(required, list):
                    raise Error(f"{where}: properties must be a mapping and required a list")
                missing = sorted(set(required) - set(props))
                if missing:
                    raise Error(f"{where}: required names unknown properties {', '.join(missing)}")
                part_fields = []
                for prop, p in props.items():
                    if not PROPERTY_NAME.match(prop):
                        raise Error(f"{where}: property {prop!r} is not lower camel case")
                    part_fields.append(Field(prop, prop in required, type_of(name, prop, p, f"{name}.{prop}"), p))
            for f in part_fields:
                if f.prop in by_prop:
                    raise Error(f"{where}: property {f.prop} is declared twice")
                by_prop[f.prop] = f
        result = [by_prop[p] for p in sorted(by_prop)]
        fields_of[name] = result
        return result

    for name, schema in schemas.items():
        if not isinstance(schema, dict):
            raise Error(f"schema {name}: not a mapping")
        if "enum" in schema:
            if schema.get("type") != "string":
                raise Error(f"schema {name}: only string enumerations are supported")
            add_enum(name, files[name], schema["enum"], schema.get("description"), f"schema {name}", inline=False)
    for name, schema in schemas.items():
        if "enum" in schema or is_free_form(schema):
            continue
        if not is_record_schema(schema):
            raise Error(f"schema {name}: neither an object, an allOf, an enumeration nor a free-form object")
        records[name] = Record(name, files[name], record_fields(name), schema.get("description"))
    for name in records:
        if name in enums:
            raise Error(f"schema {name}: the type name is taken by an enumeration")
        if name in RUNTIME_TYPES:
            raise Error(f"schema {name}: the name is taken by a type of the runtime")
    # Document order of the enumerations: schema ones first (they were
    # added first), then inline ones in the order of their records.
    fragments = []
    fragment_files = {}
    for f in merged.files:
        n = fragment_name(f)
        if n in fragment_files:
            raise Error(f"{f}: its C++ name {n} is taken by {fragment_files[n]}")
        fragments.append(n)
        fragment_files[n] = f
    for taken in ["fixtures"] + [f"json_{i + 1}" for i in range(UNITS)]:
        if taken in fragment_files:
            raise Error(f"{fragment_files[taken]}: the name {taken} is taken by a generated file")
    return Model(records, enums, fragments, fragment_files, list_bodies_of(merged.doc, records))


def list_bodies_of(doc, records):
    """The records of which a request or response body is a list: they get a
    DecodeJson for the list (a list inside a record needs none)."""
    found = set()
    for item in (doc.get("paths") or {}).values():
        for method, op in item.items():
            if method == "parameters" or not isinstance(op, dict):
                continue
            bodies = [op.get("requestBody") or {}] + list((op.get("responses") or {}).values())
            for body in bodies:
                for media in ((body or {}).get("content") or {}).values():
                    schema = (media or {}).get("schema") or {}
                    ref = (schema.get("items") or {}).get("$ref", "") if schema.get("type") == "array" else ""
                    name = ref.rsplit("/", 1)[-1]
                    if name in records:
                        found.add(name)
    return found


# ---- C++ text


def cpp_string(s):
    out = []
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            out.extend(f"\\x{b:02x}" for b in ch.encode("utf-8"))
    return '"' + "".join(out) + '"'


def comment(text, indent=""):
    if not text:
        return []
    lines = []
    for para in str(text).strip().split("\n"):
        words = para.split()
        line = ""
        for w in words:
            if line and len(indent) + 3 + len(line) + 1 + len(w) > COMMENT_WIDTH:
                lines.append(f"{indent}// {line}")
                line = w
            else:
                line = f"{line} {w}" if line else w
        lines.append(f"{indent}// {line}" if line else f"{indent}//")
    return lines


def cpp_type(t, taken):
    kind = t[0]
    if kind == "string":
        return "std::string"
    if kind == "int64":
        return "std::int64_t"
    if kind == "bool":
        return "bool"
    if kind == "float":
        return "float"
    if kind == "list":
        return f"std::vector<{cpp_type(t[1], taken)}>"
    name = {"time": "Time", "email": "Email", "map": "JsonMap"}.get(kind) or t[1]
    # A member named like a type hides the type inside the record.
    return f"apigen::{name}" if name in taken else name


def field_decl(f, taken):
    t = cpp_type(f.type, taken)
    # Every field has an initializer, so designated initializers may leave
    # any of them out without a warning.
    if not f.required:
        return f"std::optional<{t}> {f.name}{{}};"
    return f"{t} {f.name}{{}};"


def referenced(t):
    """The record and enumeration names a type refers to."""
    if t[0] == "list":
        return referenced(t[1])
    if t[0] in ("record", "enum"):
        return [t]
    return []


def records_of(model, fragment):
    """The fragment's records, each after the records of the fragment it holds."""
    mine = [r for r in model.records.values() if r.fragment == fragment]
    names = {r.name for r in mine}
    order, state = [], {}

    def visit(r, chain):
        if state.get(r.name) == "done":
            return
        if state.get(r.name) == "open":
            raise Error(f"schema {r.name}: records refer to each other in a cycle ({' -> '.join(chain + [r.name])})")
        state[r.name] = "open"
        for f in r.fields:
            for kind, name in referenced(f.type):
                if kind == "record" and name in names:
                    visit(model.records[name], chain + [r.name])
        state[r.name] = "done"
        order.append(r)

    for r in mine:
        visit(r, [])
    return order


def enums_of(model, fragment):
    return [e for e in model.enums.values() if e.fragment == fragment]


def fragment_deps(model, fragment, kinds=("record", "enum")):
    deps = set()
    for r in model.records.values():
        if r.fragment != fragment:
            continue
        for f in r.fields:
            for kind, name in referenced(f.type):
                if kind not in kinds:
                    continue
                owner = model.records[name].fragment if kind == "record" else model.enums[name].fragment
                if owner != fragment:
                    deps.add(owner)
    return sorted(deps)


def banner(model, fragment):
    return f"// Generated by tools/apigen/records.py from {SOURCE_DIR}/{model.fragment_files[fragment]}. Do not edit."


def gen_header(model, fragment):
    out = ["#pragma once", banner(model, fragment),
           f"// The records and string enumerations of {model.fragment_files[fragment]}; their JSON",
           "// functions are described in internal/api/gen/json.h.", "",
           "#include <cstdint>", "#include <optional>", "#include <string>", "#include <string_view>",
           "#include <vector>", "", '#include "internal/api/gen/record_types.h"']
    out += [f'#include "{INCLUDE_DIR}/{d}.h"' for d in fragment_deps(model, fragment)]
    out += ["", f"namespace {NAMESPACE} {{", ""]
    for e in enums_of(model, fragment):
        out += comment(e.description)
        out += comment("Values: " + ", ".join(f'"{v}"' for v in e.values) + ".")
        out += [f"struct {e.name} : StringEnum<{e.name}> {{", "  using StringEnum::StringEnum;"]
        out += [f"  static constexpr std::string_view {constant_name(v)} = {cpp_string(v)};" for v in e.values]
        out += ["  // Whether the value is one of the listed values, byte for byte.", "  bool Valid() const;", "};",
                ""]
    for r in records_of(model, fragment):
        taken = {f.name for f in r.fields} | {r.name}
        out += comment(r.description)
        out.append(f"struct {r.name} {{")
        for f in r.fields:
            text = f.schema.get("description", "") if isinstance(f.schema, dict) else ""
            if isinstance(f.schema, dict) and f.schema.get("deprecated"):
                text = (text + " Deprecated.").strip()
            out += comment(text, "  ")
            out.append("  " + field_decl(f, taken))
        if r.fields:
            out.append("")
        self_type = f"apigen::{r.name}" if r.name in {f.name for f in r.fields} else r.name
        out += [f"  friend bool operator==(const {self_type}&, const {self_type}&) = default;", "};",
                f"void AppendJson(std::string& out, const {r.name}& v);",
                f"base::Status DecodeJson(std::string_view json, {r.name}& out);"]
        if r.name in model.list_bodies:
            out.append(f"base::Status DecodeJson(std::string_view json, std::vector<{r.name}>& out);")
        out.append("")
    out += [f"}}  // namespace {NAMESPACE}"]
    return "\n".join(out) + "\n"


def gen_read_header(model, fragment):
    out = ["#pragma once", banner(model, fragment),
           f"// The JSON readers of the records of {model.fragment_files[fragment]}, for the generated units.", "",
           '#include "internal/api/gen/json_read.h"', f'#include "{INCLUDE_DIR}/{fragment}.h"', "",
           f"namespace {NAMESPACE} {{", ""]
    out += [f"bool ReadJson(detail::Value in, {r.name}& out, detail::Error& err);"
            for r in records_of(model, fragment)]
    out += ["", f"}}  // namespace {NAMESPACE}"]
    return "\n".join(out) + "\n"


def gen_valid(e):
    by_len = {}
    for v in e.values:
        by_len.setdefault(len(v.encode("utf-8")), []).append(v)
    out = [f"bool {e.name}::Valid() const {{", "  const std::string& v = value();", "  switch (v.size()) {"]
    for n in sorted(by_len):
        out.append(f"    case {n}: return " + " || ".join(f"v == {cpp_string(v)}" for v in by_len[n]) + ";")
    out += ["    default: return false;", "  }", "}", ""]
    return out


def gen_writer(r):
    out = [f"void AppendJson(std::string& out, const {r.name}& v) {{"]
    fields = r.fields
    if not fields:
        return out + ['  out.append("{}");', "}", ""]
    first_required = next((i for i, f in enumerate(fields) if f.required), len(fields))
    # Before the first required member the writer does not know whether a
    # member was written already: `more` tells.
    uses_more = first_required >= 1 and len(fields) >= 2
    out.append("  out.push_back('{');")
    if uses_more:
        out.append("  bool more = false;")
    for i, f in enumerate(fields):
        value = "v." + f.name if f.required else "*v." + f.name
        key = cpp_string(f'"{f.prop}":')
        body = []
        if i == 0:
            body.append(f"AppendLiteral(out, {key});")
        elif i <= first_required:
            body += ["if (more) out.push_back(',');", f"AppendLiteral(out, {key});"]
        else:
            body.append(f"AppendLiteral(out, {cpp_string(',' + chr(34) + f.prop + chr(34) + ':')});")
        body.append(f"AppendJson(out, {value});")
        if not f.required and uses_more and i < first_required and i + 1 < len(fields):
            body.append("more = true;")
        if f.required:
            out += ["  " + b for b in body]
        else:
            out.append(f"  if (v.{f.name}) {{")
            out += ["    " + b for b in body]
            out.append("  }")
    out += ["  out.push_back('}');", "}", ""]
    return out


def gen_reader(r):
    out = [f"bool ReadJson(detail::Value in, {r.name}& out, detail::Error& err) {{", "  detail::Object obj;"]
    if not r.fields:
        return out + ["  return detail::AsObject(in, obj, err);", "}", ""]
    out += ["  if (!detail::AsObject(in, obj, err)) return false;",
            "  for (std::size_t i = 0; i < obj.size(); ++i) {",
            "    const detail::Member m = obj.member(i);",
            "    switch (m.key.size()) {"]
    by_len = {}
    for f in r.fields:
        by_len.setdefault(len(f.prop), []).append(f)
    for n in sorted(by_len):
        out.append(f"      case {n}:")
        for j, f in enumerate(by_len[n]):
            lead = "if" if j == 0 else "} else if"
            out += [f"        {lead} (m.key == {cpp_string(f.prop)}) {{",
                    f"          if (!ReadJson(m.value, out.{f.name}, err)) return err.In({cpp_string(f.prop)});"]
        out += ["        }", "        break;"]
    out += ["      default:", "        break;", "    }", "  }", "  return true;", "}", ""]
    return out


def gen_fragment_code(model, fragment):
    out = [f"// ---- {model.fragment_files[fragment]}", ""]
    for e in enums_of(model, fragment):
        out += gen_valid(e)
    for r in records_of(model, fragment):
        out += gen_writer(r)
        out += gen_reader(r)
        out.append(f"base::Status DecodeJson(std::string_view json, {r.name}& out) {{ return detail::Decode(json, out); }}")
        if r.name in model.list_bodies:
            out += [f"base::Status DecodeJson(std::string_view json, std::vector<{r.name}>& out) {{",
                    "  return detail::Decode(json, out);", "}"]
        out.append("")
    return out


def unit_fragments(model):
    """The fragments of each source unit: UNITS units balanced by their
    number of records and enumerations. Few units compile much faster than
    one per fragment, as the units share most of what they instantiate."""
    weight = {f: len(records_of(model, f)) + len(enums_of(model, f)) for f in model.fragments}
    units = [[] for _ in range(UNITS)]
    load = [0] * UNITS
    for f in sorted(model.fragments, key=lambda f: (-weight[f], f)):
        k = load.index(min(load))
        units[k].append(f)
        load[k] += weight[f]
    return [sorted(u) for u in units]


def gen_unit(model, fragments):
    names = ", ".join(model.fragment_files[f] for f in fragments) or "no fragment"
    out = ["// Generated by tools/apigen/records.py. Do not edit."]
    out += comment(f"Valid, the JSON writers and the JSON readers of the records of {names}.") + [""]
    headers = {f"{INCLUDE_DIR}/{f}.h" for f in fragments}
    readers = set()
    for f in fragments:
        readers.add(f"{INCLUDE_DIR}/{f}_read.h")
        readers.update(f"{INCLUDE_DIR}/{d}_read.h" for d in fragment_deps(model, f, kinds=("record",)))
    out += [f'#include "{h}"' for h in sorted(headers)]
    out += ["", '#include "internal/api/gen/json.h"', '#include "internal/api/gen/json_read.h"']
    out += [f'#include "{h}"' for h in sorted(readers)]
    out += ["", f"namespace {NAMESPACE} {{", ""]
    for f in fragments:
        out += gen_fragment_code(model, f)
    out += [f"}}  // namespace {NAMESPACE}"]
    return "\n".join(out) + "\n"


# ---- fixtures


def fixture_string(base, p):
    lo, hi = p.get("minLength", 0), p.get("maxLength")
    candidates = PATTERN_SAMPLES if "pattern" in p else [base]
    for s in candidates:
        if len(s) < lo:
            s += "x" * (lo - len(s))
        if hi is not None:
            s = s[:hi]
        if "pattern" not in p or re.search(p["pattern"], s):
            return s
    raise Error(f"no fixture string fits pattern {p['pattern']!r}; add a sample to PATTERN_SAMPLES")


def fixture_int(n, p):
    v = n
    if "minimum" in p and v < p["minimum"]:
        v = p["minimum"]
    if "maximum" in p and v > p["maximum"]:
        v = p["maximum"]
    return v


def fixture_value(model, t, p, n, base, where):
    kind = t[0]
    if kind == "string":
        return cpp_string(fixture_string(base, p))
    if kind == "int64":
        return str(fixture_int(n, p))
    if kind == "bool":
        return "true"
    if kind == "float":
        return f"{n + 0.5}f"
    if kind == "time":
        return f"FixtureTime({n})"
    if kind == "email":
        return "FixtureEmail()"
    if kind == "map":
        return 'JsonMap{{"b", RawJson{"[1,\\"two\\",null]"}}, {"a", RawJson{"{\\"k\\":true}"}}}'
    if kind == "enum":
        name = t[1]
        return f"{name}::{constant_name(model.enums[name].values[0])}"
    if kind == "record":
        return f"Fixture<{t[1]}>(optionals)"
    if kind == "list":
        items = p.get("items", {})
        if "$ref" in items:
            items = {}
        item = fixture_value(model, t[1], items, n, base + "-item", where)
        return f"std::vector<{cpp_type(t[1], set())}>{{{item}}}"
    raise Error(f"{where}: no fixture for type {t}")


def gen_fixtures_h(model):
    out = ["#pragma once", "// Generated by tools/apigen/records.py. Do not edit.",
           "// A fixture per record for the tests (see internal/api/gen/record_cases.h).", ""]
    out += [f'#include "{INCLUDE_DIR}/{f}.h"' for f in sorted(model.fragments)]
    out += ["", f"namespace {NAMESPACE}::testing {{", ""]
    out += [f"void MakeFixture({r.name}& v, bool optionals);" for r in model.records.values()]
    out += ["", f"}}  // namespace {NAMESPACE}::testing"]
    return "\n".join(out) + "\n"


def gen_fixtures_cpp(model):
    out = ["// Generated by tools/apigen/records.py. Do not edit.", "",
           '#include "internal/api/gen/record_cases.h"', "", f"namespace {NAMESPACE}::testing {{", ""]
    for r in model.records.values():
        out.append(f"void MakeFixture({r.name}& v, bool optionals) {{")
        uses_optionals = False
        for i, f in enumerate(r.fields):
            p = f.schema if isinstance(f.schema, dict) else {}
            where = f"{r.name}.{f.prop}"
            value = fixture_value(model, f.type, p, i + 1, f"{f.prop}-{i + 1}", where)
            uses_optionals |= not f.required or "(optionals)" in value
            out.append(f"  {'' if f.required else 'if (optionals) '}v.{f.name} = {value};")
        if not r.fields:
            out.append("  static_cast<void>(v);")
        if not uses_optionals:
            out.append("  static_cast<void>(optionals);")
        out += ["}", ""]
    out.append("std::span<const RecordCase> RecordCases() {")
    out.append("  static const RecordCase kCases[] = {")
    out += [f'      Case<{r.name}>("{r.name}"),' for r in model.records.values()]
    out += ["  };", "  return kCases;", "}", "", f"}}  // namespace {NAMESPACE}::testing"]
    return "\n".join(out) + "\n"


# ---- output


def outputs(model):
    """File name -> text."""
    files = {}
    for f in model.fragments:
        files[f"{f}.h"] = gen_header(model, f)
        files[f"{f}_read.h"] = gen_read_header(model, f)
    for i, fragments in enumerate(unit_fragments(model)):
        files[f"json_{i + 1}.cpp"] = gen_unit(model, fragments)
    files["fixtures.h"] = gen_fixtures_h(model)
    files["fixtures.cpp"] = gen_fixtures_cpp(model)
    return files


def generate(merged, out_dir, write_if_changed):
    model = build(merged)
    files = outputs(model)
    os.makedirs(out_dir, exist_ok=True)
    for name, text in files.items():
        write_if_changed(os.path.join(out_dir, name), text)
    return model
