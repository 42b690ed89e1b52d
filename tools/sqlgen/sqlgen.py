#!/usr/bin/env python3
"""Generates the C++ query layer from annotated SQL files.

Input: a folder of <group>.sql files. Each statement is one block:

    -- name: GetOrg :one
    -- params: ID text
    -- result: Org
    SELECT ... ;

and table records are declared once, anywhere, by

    -- record: Org orgs
    -- fields: ID text, Name text, ...

Output (into --out), per group:

  <group>.h     the group's records (the table records its file declares and
                the parameter and result records of its statements) and its
                statements as functions over a handle, in namespace stmt
  <group>.cpp   the statement texts and function bodies

and for the whole layer:

  records_fwd.h a declaration of every record, for headers that only name them
  queries.h     class Queries: one method per statement, records only declared
  queries.cpp   the methods of Queries, each calling its group's function
  models.h      every group header, for code that wants all records at once
  catalogue.cpp every statement and table record, for tests and the store

So a change to one group's statements recompiles that group's file, the few
files that list every statement, and the code that includes the group's
header; a header that includes queries.h or records_fwd.h sees records only
by name.

Only the Python standard library is used. Every problem found is reported
as "file:line: message" and the run fails, so a bad annotation stops the
build instead of producing code that binds the wrong values.
"""

import argparse
import os
import re
import sys

SHAPES = ("exec", "rows", "one", "many")
TYPES = {
    "text": ("std::string", "kText"),
    "?text": ("std::optional<std::string>", "kOptText"),
    "int": ("std::int64_t", "kInt"),
    "?int": ("std::optional<std::int64_t>", "kOptInt"),
    "bytes": ("db::Bytes", "kBytes"),
    "any": ("db::Untyped", "kAny"),
}
IDENT = re.compile(r"^[A-Z][A-Za-z0-9]*$")
GROUP = re.compile(r"^[a-z][a-z0-9_]*$")
TABLE = re.compile(r"^[a-z][a-z0-9_]*$")
DIRECTIVE = re.compile(r"^--\s*(name|params|result|record|fields):\s*(.*?)\s*$")


class Error(Exception):
    pass


class Field:
    def __init__(self, name, type_):
        self.name = name
        self.type = type_

    @property
    def cpp(self):
        return TYPES[self.type][0]


class Record:
    def __init__(self, name, table, fields, where, group=""):
        self.name = name
        self.table = table  # empty for a statement's own Params/Row record
        self.fields = fields
        self.where = where
        self.group = group  # the group whose file declares it


class Statement:
    def __init__(self, name, shape, group, where):
        self.name = name
        self.shape = shape
        self.group = group
        self.where = where
        self.params = []
        self.result_fields = None  # list of Field, or None
        self.result_record = None  # name of a table record, or None
        self.sql_lines = []
        self.sql = ""


def parse_fields(text, where, what):
    fields = []
    seen = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            raise Error(f"{where}: empty entry in {what}")
        bits = part.split()
        if len(bits) != 2:
            raise Error(f"{where}: {what} entry {part!r} is not 'Name type'")
        name, type_ = bits
        if not IDENT.match(name):
            raise Error(f"{where}: {what} field {name!r} is not a CamelCase name")
        if type_ not in TYPES:
            raise Error(f"{where}: {what} field {name}: unknown type {type_!r}")
        if name in seen:
            raise Error(f"{where}: {what} field {name} appears twice")
        seen.add(name)
        fields.append(Field(name, type_))
    return fields


def strip_sql(lines):
    """Drops whole-line comments and surrounding blank lines; no trailing ';'."""
    kept = [ln.rstrip() for ln in lines if not ln.lstrip().startswith("--")]
    while kept and not kept[0].strip():
        kept.pop(0)
    while kept and not kept[-1].strip():
        kept.pop()
    text = "\n".join(kept).strip()
    if text.endswith(";"):
        text = text[:-1].rstrip()
    return text


def scan_sql(sql):
    """Returns (parameter numbers used, number of top-level ';') outside
    string literals, quoted identifiers and comments."""
    numbers = set()
    semicolons = 0
    i, n = 0, len(sql)
    while i < n:
        c = sql[i]
        if c in "'\"`":
            j = i + 1
            while j < n:
                if sql[j] == c:
                    if j + 1 < n and sql[j + 1] == c:
                        j += 2
                        continue
                    break
                j += 1
            i = j + 1
        elif c == "[":
            j = sql.find("]", i)
            i = n if j < 0 else j + 1
        elif sql.startswith("--", i):
            j = sql.find("\n", i)
            i = n if j < 0 else j
        elif sql.startswith("/*", i):
            j = sql.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c == "?":
            j = i + 1
            while j < n and sql[j].isdigit():
                j += 1
            if j == i + 1:
                raise Error("bare '?' parameter: number every parameter (?1, ?2, ...)")
            numbers.add(int(sql[i + 1:j]))
            i = j
        elif c in ":@$" and i + 1 < n and (sql[i + 1].isalpha() or sql[i + 1] == "_"):
            # ':name' style parameters are not used; '::' never occurs in SQLite.
            prev = sql[i - 1] if i > 0 else " "
            if not (prev.isalnum() or prev == "_"):
                raise Error(f"named parameter at {sql[i:i + 12]!r}: use numbered parameters")
            i += 1
        else:
            if c == ";":
                semicolons += 1
            i += 1
    return numbers, semicolons


def parse_file(path, group, records, statements):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    current = None
    pending_record = None  # (name, table, where) waiting for its fields line

    def finish():
        nonlocal current
        if current is not None:
            current.sql = strip_sql(current.sql_lines)
            statements.append(current)
            current = None

    for lineno, raw in enumerate(lines, 1):
        where = f"{path}:{lineno}"
        m = DIRECTIVE.match(raw.strip())
        if m:
            key, value = m.group(1), m.group(2)
            if key == "record":
                finish()
                if pending_record:
                    raise Error(f"{pending_record[2]}: record {pending_record[0]} has no fields line")
                bits = value.split()
                if len(bits) != 2 or not IDENT.match(bits[0]) or not TABLE.match(bits[1]):
                    raise Error(f"{where}: record line must be 'Record table'")
                pending_record = (bits[0], bits[1], where)
                continue
            if key == "fields":
                if not pending_record:
                    raise Error(f"{where}: fields line without a record line before it")
                name, table, rwhere = pending_record
                pending_record = None
                if name in records:
                    raise Error(f"{rwhere}: record {name} already declared at {records[name].where}")
                records[name] = Record(name, table, parse_fields(value, where, "record"), rwhere, group)
                continue
            if pending_record:
                raise Error(f"{pending_record[2]}: record {pending_record[0]} has no fields line")
            if key == "name":
                finish()
                bits = value.split()
                if len(bits) != 2 or not bits[1].startswith(":"):
                    raise Error(f"{where}: name line must be 'Name :shape'")
                name, shape = bits[0], bits[1][1:]
                if not IDENT.match(name):
                    raise Error(f"{where}: statement name {name!r} is not a CamelCase name")
                if shape not in SHAPES:
                    raise Error(f"{where}: unknown shape :{shape}")
                current = Statement(name, shape, group, where)
                continue
            if current is None or current.sql_lines:
                raise Error(f"{where}: '{key}:' line outside a statement's annotation block")
            if key == "params":
                if current.params:
                    raise Error(f"{where}: second params line")
                current.params = parse_fields(value, where, "params")
            elif key == "result":
                if current.result_fields is not None or current.result_record is not None:
                    raise Error(f"{where}: second result line")
                if IDENT.match(value):
                    current.result_record = value
                else:
                    current.result_fields = parse_fields(value, where, "result")
            continue
        if pending_record and raw.strip():
            raise Error(f"{pending_record[2]}: record {pending_record[0]} has no fields line")
        if current is not None:
            if raw.strip() or current.sql_lines:
                current.sql_lines.append(raw)
    finish()
    if pending_record:
        raise Error(f"{pending_record[2]}: record {pending_record[0]} has no fields line")


def check(records, statements):
    names = {}
    for s in statements:
        if s.name in names:
            raise Error(f"{s.where}: statement {s.name} already defined at {names[s.name].where}")
        names[s.name] = s
        if not s.sql:
            raise Error(f"{s.where}: {s.name} has no SQL text")
        has_result = s.result_fields is not None or s.result_record is not None
        if s.shape in ("exec", "rows") and has_result:
            raise Error(f"{s.where}: {s.name} is :{s.shape} and takes no result line")
        if s.shape in ("one", "many") and not has_result:
            raise Error(f"{s.where}: {s.name} is :{s.shape} and needs a result line")
        if s.result_record is not None and s.result_record not in records:
            raise Error(f"{s.where}: {s.name}: unknown record {s.result_record}")
        try:
            numbers, semicolons = scan_sql(s.sql)
        except Error as e:
            raise Error(f"{s.where}: {s.name}: {e}")
        if semicolons:
            raise Error(f"{s.where}: {s.name}: more than one statement in the text")
        want = set(range(1, len(s.params) + 1))
        if numbers != want:
            raise Error(f"{s.where}: {s.name}: parameters used {sorted(numbers)} but params lists "
                        f"{len(s.params)} field(s)")
    own = {}
    for s in statements:
        for suffix, used in (("Params", len(s.params) >= 2),
                             ("Row", s.result_fields is not None and len(s.result_fields) >= 2)):
            if used:
                rec = s.name + suffix
                if rec in records or rec in own:
                    raise Error(f"{s.where}: record name {rec} clashes with another record")
                own[rec] = s
    for r in records.values():
        if r.name in names:
            raise Error(f"{r.where}: record {r.name} has the name of a statement")


def snake(name):
    out = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name)
    out = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", out)
    out = out.lower()
    if out in CPP_KEYWORDS:
        out += "_"
    return out


CPP_KEYWORDS = {"default", "delete", "new", "class", "template", "namespace", "operator", "private",
                "public", "protected", "this", "union", "register", "case", "switch", "auto", "char",
                "int", "long", "short", "signed", "unsigned", "void", "volatile", "const", "return",
                "typename", "using", "virtual", "friend", "export", "module", "import", "concept",
                "requires", "and", "or", "not", "xor", "bitand", "bitor", "compl", "if", "else", "for",
                "while", "do", "break", "continue", "goto", "try", "catch", "throw", "true", "false",
                "static", "struct", "enum", "inline", "explicit", "mutable", "extern", "float",
                "double", "bool", "sizeof", "typedef", "ctx", "args", "out", "item", "r", "p", "db"}

# Group names whose header would clash with a generated or hand-written file
# of the query layer.
RESERVED_GROUPS = {"records_fwd", "queries", "models", "catalogue", "runtime", "naming", "test_fixture",
                   "mesh_fixture"}


def cpp_string(sql):
    """A raw string literal for the statement text."""
    delim = "sql"
    while f"){delim}\"" in sql:
        delim += "_"
    return f'R"{delim}({sql}){delim}"'


def param_type(s):
    if not s.params:
        return None
    if len(s.params) == 1:
        f = s.params[0]
        if f.type == "text":
            return "std::string_view"
        if f.type == "int":
            return "std::int64_t"
        return f"const {f.cpp}&"
    return f"const {s.name}Params&"


def result_type(s, records, ns=""):
    """The C++ type of one result row; `ns` ("sqlcgen::") qualifies generated records."""
    if s.result_record is not None:
        return f"{ns}{s.result_record}"
    if len(s.result_fields) == 1:
        return s.result_fields[0].cpp
    return f"{ns}{s.name}Row"


def result_fields(s, records):
    if s.result_record is not None:
        return records[s.result_record].fields
    return s.result_fields


def arg_name(s):
    return snake(s.params[0].name) if len(s.params) == 1 else "p"


def return_type(s, records, ns=""):
    if s.shape == "exec":
        return "Status"
    if s.shape == "rows":
        return "Result<std::int64_t>"
    if s.shape == "one":
        return f"Result<{result_type(s, records, ns)}>"
    return f"Result<std::vector<{result_type(s, records, ns)}>>"


def arguments(s):
    """The arguments after the context: [] or [(type, name)]."""
    pt = param_type(s)
    return [(pt, arg_name(s))] if pt else []


def signature(s, records, qualified):
    """The method of class Queries."""
    prefix = "Queries::" if qualified else ""
    args = ", ".join(["const base::Context& ctx"] + [f"{t} {n}" for t, n in arguments(s)])
    return f"{return_type(s, records)} {prefix}{s.name}({args}) const"


def function_signature(s, records):
    """The group's function: the same, over the handle it is given."""
    args = ", ".join(["db::DBTX& db", "const base::Context& ctx"] + [f"{t} {n}" for t, n in arguments(s)])
    return f"{return_type(s, records)} {s.name}({args})"


def text_pair(s):
    """For a statement of exactly two text parameters, their argument names
    in parameter order: such a statement also takes them as two views, so
    that a caller holding them elsewhere (the store's organisation scope)
    binds them without filling a parameter record. Otherwise None."""
    if len(s.params) != 2 or any(f.type != "text" for f in s.params):
        return None
    taken = {"db", "ctx", "args", "res", "out", "st", "p"}
    return [snake(f.name) + ("_" if snake(f.name) in taken else "") for f in s.params]


def text_pair_signature(s, records):
    names = text_pair(s)
    args = ", ".join(["db::DBTX& db", "const base::Context& ctx"] + [f"std::string_view {n}" for n in names])
    return f"{return_type(s, records)} {s.name}({args})"


HEADER = "// Generated by tools/sqlgen/sqlgen.py from internal/db/sqlcgen/queries/*.sql. Do not edit.\n"
STD_INCLUDES = ["#include <cstdint>", "#include <optional>", "#include <string>", "#include <string_view>",
                "#include <vector>"]


def gen_struct(name, fields):
    out = [f"struct {name} {{"]
    for f in fields:
        init = "{}" if f.type in ("int",) else ""
        out.append(f"  {f.cpp} {f.name}{init};")
    out.append(f"  bool operator==(const {name}&) const = default;")
    out.append("};")
    return "\n".join(out)


def own_records(s):
    """Names of the statement's own parameter and result records."""
    out = []
    if len(s.params) >= 2:
        out.append(s.name + "Params")
    if s.result_fields is not None and len(s.result_fields) >= 2:
        out.append(s.name + "Row")
    return out


def gen_group_h(group, records, statements):
    own = [s for s in statements if s.group == group]
    tables = sorted((r for r in records.values() if r.group == group), key=lambda r: r.name)
    # Groups whose table records this group's statements return.
    others = sorted({records[s.result_record].group for s in own
                     if s.result_record is not None and records[s.result_record].group != group})
    out = [HEADER, "#pragma once", f"// The statement group {group}: its records and its statements.", ""]
    out += STD_INCLUDES + ["", '#include "internal/db/dbtx.h"']
    out += [f'#include "internal/db/sqlcgen/{g}.h"' for g in others]
    out += ['#include "platform/base/context.h"', '#include "platform/base/result.h"', "",
            "namespace kestramar::sqlcgen {", "", "using base::Result;", "using base::Status;", ""]
    if tables:
        out.append("// Table records: one field per column, in table order.")
        for r in tables:
            out.append(f"// Table {r.table}.")
            out.append(gen_struct(r.name, r.fields))
            out.append("")
    stmt_records = []
    for s in sorted(own, key=lambda s: s.name):
        if len(s.params) >= 2:
            stmt_records.append(gen_struct(s.name + "Params", s.params))
        if s.result_fields is not None and len(s.result_fields) >= 2:
            stmt_records.append(gen_struct(s.name + "Row", s.result_fields))
    if stmt_records:
        out.append("// Parameter and result records of the group's statements.")
        for text in stmt_records:
            out += [text, ""]
    if own:
        out += ["// The statements, each on the handle it is given (the reader pool, the",
                "// writer or an open transaction). Queries (queries.h) offers them as methods.",
                "namespace stmt {", ""]
        for s in own:
            out.append(f"{function_signature(s, records)};")
            if text_pair(s):
                out.append(f"{text_pair_signature(s, records)};")
        out += ["", "}  // namespace stmt", ""]
    out.append("}  // namespace kestramar::sqlcgen")
    return "\n".join(out) + "\n"


def gen_records_fwd(records, statements):
    names = sorted([r.name for r in records.values()] + [n for s in statements for n in own_records(s)])
    out = [HEADER, "#pragma once", "// Every record of the query layer by name; the definitions are in the group",
           "// headers (<group>.h).", "", '#include "platform/base/result.h"', "",
           "namespace kestramar::sqlcgen {", "", "using base::Result;", "using base::Status;", ""]
    out += [f"struct {n};" for n in names]
    out += ["", "}  // namespace kestramar::sqlcgen"]
    return "\n".join(out) + "\n"


def gen_models(groups):
    out = [HEADER, "#pragma once", "// Every record of every group. Code that needs a few groups includes their",
           "// headers instead, so that it is not rebuilt when another group changes.", ""]
    out += [f'#include "internal/db/sqlcgen/{g}.h"' for g in groups]
    return "\n".join(out) + "\n"


def gen_queries_h(records, statements, groups):
    out = [HEADER, "#pragma once", ""] + STD_INCLUDES + [
           "", '#include "internal/db/dbtx.h"',
           '#include "internal/db/sqlcgen/records_fwd.h"', '#include "platform/base/context.h"',
           '#include "platform/base/result.h"', "", "namespace kestramar::sqlcgen {", "",
           "// One method per statement. A Queries value holds only the handle it runs",
           "// on (the reader pool, the writer or an open transaction), so it is cheap",
           "// to copy and is never closed. The handle must outlive it. Records are only",
           "// declared here: include the group header (<group>.h) of each record used.",
           "class Queries {", " public:", "  explicit Queries(db::DBTX& db) : db_(&db) {}", "",
           "  // A Queries value over `tx`; this value is unchanged.",
           "  Queries WithTx(db::DBTX& tx) const { return Queries(tx); }",
           "  db::DBTX& db() const { return *db_; }", ""]
    for g in groups:
        own = [s for s in statements if s.group == g]
        if not own:
            continue
        out.append(f"  // {g}.h")
        for s in own:
            out.append(f"  {signature(s, records, False)};")
        out.append("")
    out += [" private:", "  db::DBTX* db_;", "};", "", "}  // namespace kestramar::sqlcgen"]
    return "\n".join(out) + "\n"


def gen_queries_cpp(records, statements, groups):
    out = [HEADER, '#include "internal/db/sqlcgen/queries.h"', ""]
    out += [f'#include "internal/db/sqlcgen/{g}.h"' for g in groups if any(s.group == g for s in statements)]
    out += ["", "namespace kestramar::sqlcgen {", ""]
    for s in statements:
        args = "".join(f", {n}" for _, n in arguments(s))
        out.append(signature(s, records, True) + " {")
        out.append(f"  return stmt::{s.name}(*db_, ctx{args});")
        out.append("}")
    out += ["", "}  // namespace kestramar::sqlcgen"]
    return "\n".join(out) + "\n"


def bind(f, expr):
    return f"rt::Bind(rt::AsBlob{{{expr}}})" if f.type == "bytes" else f"rt::Bind({expr})"


def read(f, i, expr):
    into = f"rt::IntoBlob{{{expr}}}" if f.type == "bytes" else expr
    return f"rt::Read(r, {i}, {into})"


def gen_scan(fields, target):
    lines = [f"KM_TRY(rt::Columns(r, {len(fields)}));"]
    for i, f in enumerate(fields):
        lines.append(f"KM_TRY({read(f, i, target + '.' + f.name)});")
    return lines


def gen_group_cpp(group, group_no, records, statements):
    """The group's statements; `group_no` (from 1) and each statement's
    index in the group (from 1) place it in the connections' statement
    tables."""
    own = [s for s in statements if s.group == group]
    if len(own) > 0xFFFF or group_no > 0xFFFF:
        raise Error(f"{group}: too many statements or groups to number")
    out = [HEADER, f'#include "internal/db/sqlcgen/{group}.h"', "",
           '#include "internal/db/sqlcgen/runtime.h"', "", "namespace kestramar::sqlcgen::stmt {", ""]
    if own:
        out.append("namespace {")
        out.append("")
        for i, s in enumerate(own, 1):
            out.append(f"constexpr db::Statement k{s.name}{{{cpp_string(s.sql)}, {group_no}, {i}}};")
            out.append("")
        out.append("}  // namespace")
        out.append("")
    for s in own:
        pair = text_pair(s)
        if pair:
            # The record's form hands its two texts to the form of views.
            out.append(function_signature(s, records) + " {")
            out.append(f"  return {s.name}(db, ctx, " + ", ".join("p." + f.name for f in s.params) + ");")
            out.append("}")
            out.append("")
            out.append(text_pair_signature(s, records) + " {")
        else:
            out.append(function_signature(s, records) + " {")
        body = []
        if not s.params:
            body.append("const std::span<const db::Value> args;")
        elif len(s.params) == 1:
            body.append(f"const db::Value args[] = {{{bind(s.params[0], arg_name(s))}}};")
        elif pair:
            body.append(f"const db::Value args[] = {{{', '.join(f'rt::Bind({n})' for n in pair)}}};")
        else:
            vals = ", ".join(bind(f, "p." + f.name) for f in s.params)
            body.append(f"const db::Value args[] = {{{vals}}};")
        sql = f"k{s.name}"
        if s.shape == "exec":
            body.append(f"KM_TRY(db.ExecContext(ctx, {sql}, args));")
            body.append("return base::Ok();")
        elif s.shape == "rows":
            body.append(f"return db.ExecContext(ctx, {sql}, args);")
        else:
            fields = result_fields(s, records)
            rtype = result_type(s, records)
            single = s.result_record is None and len(fields) == 1
            if s.shape == "one":
                # The row is read straight into the returned value, which
                # is the only one returned, so it is never moved.
                body.append(f"Result<{rtype}> res{{std::in_place}};")
                body.append(f"{rtype}& out = *res;")
                body.append(f"Status st = db.QueryRowContext(ctx, {sql}, args, [&](const db::Row& r) -> Status {{")
                if single:
                    body.append("  KM_TRY(rt::Columns(r, 1));")
                    body.append(f"  return {read(fields[0], 0, 'out')};")
                else:
                    body += ["  " + ln for ln in gen_scan(fields, "out")]
                    body.append("  return base::Ok();")
                body.append("});")
                body.append("if (!st) res = std::unexpected(std::move(st).error());")
                body.append("return res;")
            else:
                body.append(f"std::vector<{rtype}> out;")
                body.append(f"KM_TRY(db.QueryContext(ctx, {sql}, args, [&](const db::Row& r) -> Status {{")
                body.append(f"  {rtype} item{{}};")
                if single:
                    body.append("  KM_TRY(rt::Columns(r, 1));")
                    body.append(f"  KM_TRY({read(fields[0], 0, 'item')});")
                else:
                    body += ["  " + ln for ln in gen_scan(fields, "item")]
                body.append("  out.push_back(std::move(item));")
                body.append("  return base::Ok();")
                body.append("}));")
                body.append("return out;")
        out += ["  " + ln for ln in body]
        out.append("}")
        out.append("")
    out.append("}  // namespace kestramar::sqlcgen::stmt")
    return "\n".join(out) + "\n"


def field_array(name, fields):
    if not fields:
        return None
    items = ", ".join(f'{{"{f.name}", FieldType::{TYPES[f.type][1]}}}' for f in fields)
    return f"constexpr CatalogueField {name}[] = {{{items}}};"


def gen_catalogue(records, statements, groups):
    out = [HEADER, '#include "internal/db/sqlcgen/catalogue.h"', "", "namespace kestramar::sqlcgen {", "",
           "namespace {", ""]
    recs = sorted(records.values(), key=lambda r: r.name)
    for r in recs:
        out.append(field_array(f"kRec{r.name}", r.fields))
    for s in statements:
        p = field_array(f"kParams{s.name}", s.params)
        if p:
            out.append(p)
        if s.result_fields is not None:
            out.append(field_array(f"kResult{s.name}", s.result_fields))
    out.append("")
    out.append("constexpr CatalogueRecord kRecords[] = {")
    for r in recs:
        out.append(f'    {{"{r.name}", "{r.table}", kRec{r.name}}},')
    out.append("};")
    out.append("")
    out.append("const CatalogueStatement kStatements[] = {")
    shape = {"exec": "kExec", "rows": "kRows", "one": "kOne", "many": "kMany"}
    # Each statement's place, numbered as gen_group_cpp numbers it.
    group_no = {g: n for n, g in enumerate(groups, 1)}
    index_no = {}
    for s in statements:
        index_no[s.group] = index_no.get(s.group, 0) + 1
        place = f"{group_no[s.group]}, {index_no[s.group]}"
        params = f"kParams{s.name}" if s.params else "{}"
        if s.result_record is not None:
            results, record = f"kRec{s.result_record}", s.result_record
        elif s.result_fields is not None:
            results = f"kResult{s.name}"
            record = f"{s.name}Row" if len(s.result_fields) >= 2 else ""
        else:
            results, record = "{}", ""
        pr = f"{s.name}Params" if len(s.params) >= 2 else ""
        out.append(f'    {{"{s.name}", "{s.group}", Shape::{shape[s.shape]}, {cpp_string(s.sql)}, '
                   f'{params}, {results}, "{record}", "{pr}", {place}}},')
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("std::span<const CatalogueStatement> Statements() { return kStatements; }")
    out.append("std::span<const CatalogueRecord> TableRecords() { return kRecords; }")
    out.append("")
    out.append("}  // namespace kestramar::sqlcgen")
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--queries", required=True, help="folder of <group>.sql files")
    ap.add_argument("--out", required=True, help="output folder")
    ap.add_argument("--list-groups", action="store_true", help="print the group names and stop")
    args = ap.parse_args()

    files = sorted(f for f in os.listdir(args.queries) if f.endswith(".sql"))
    groups = [f[:-4] for f in files]
    if args.list_groups:
        print(";".join(groups))
        return 0
    records, statements = {}, []
    try:
        for f, g in zip(files, groups):
            if not GROUP.match(g):
                raise Error(f"{f}: group name must be lower_snake_case")
            if g in RESERVED_GROUPS:
                raise Error(f"{f}: group name {g} is taken by a file of the query layer")
            parse_file(os.path.join(args.queries, f), g, records, statements)
        check(records, statements)
    except Error as e:
        print(f"sqlgen: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, "records_fwd.h"), gen_records_fwd(records, statements))
    write_if_changed(os.path.join(args.out, "models.h"), gen_models(groups))
    write_if_changed(os.path.join(args.out, "queries.h"), gen_queries_h(records, statements, groups))
    write_if_changed(os.path.join(args.out, "queries.cpp"), gen_queries_cpp(records, statements, groups))
    for g in groups:
        write_if_changed(os.path.join(args.out, f"{g}.h"), gen_group_h(g, records, statements))
    for g_no, g in enumerate(groups, 1):
        write_if_changed(os.path.join(args.out, f"{g}.cpp"), gen_group_cpp(g, g_no, records, statements))
    write_if_changed(os.path.join(args.out, "catalogue.cpp"), gen_catalogue(records, statements, groups))
    return 0


if __name__ == "__main__":
    sys.exit(main())
