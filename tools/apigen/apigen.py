#!/usr/bin/env python3
"""Merges the API document's YAML source and stores it as a C++ source.

Input (--source): a folder holding openapi.yaml, the document's top level,
and fragment files (every other *.yaml, taken in name order). A fragment has
at most the top-level keys `paths` and `components`, and its components hold
only `schemas`. The merger joins `paths` (a path template may appear in two
files only with different methods) and `components.schemas` (a schema is
defined once); anything else found twice, or an unknown key, is an error
that names the file.

Output (--out):

  spec_pieces.cpp  the document as a list of text pieces: its compact JSON
                   (no white space, members of every object sorted by name),
                   compressed with raw DEFLATE, encoded in standard base64
                   with padding and cut into pieces of 80 characters
  openapi.json     the same compact JSON, for the checkers run by the tests
  server_interface.h, server_wrapper.h/.cpp, operations.cpp, recording_server.h
                   the operation interface, its binders, the operation
                   table and the route order (see routes.py)

Output (--records): the records, string enumerations and their JSON code,
one header and one source per YAML file (see records.py).

Files whose text did not change are not rewritten.

--check merges the source, prints a short summary per file and runs the
document's self-test (selftest.py); it fails when the document differs from
what the self-test expects, naming the operations and schemas that differ.

YAML is read with PyYAML's safe loader, changed to refuse duplicate keys,
keys that are not strings and values that JSON cannot hold (dates, sets).
"""

import argparse
import base64
import json
import os
import sys
import zlib

import yaml

import routes  # beside this file

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SOURCE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "internal", "api", "gen", "openapi")
TOP_LEVEL_FILE = "openapi.yaml"
TOP_LEVEL_KEYS = {"openapi", "info", "servers", "security", "tags", "paths", "components"}
FRAGMENT_KEYS = {"paths", "components"}
PIECE_LENGTH = 80


class Error(Exception):
    pass


class StrictLoader(yaml.SafeLoader):
    """The safe loader, refusing duplicate keys and keys that are not strings."""

    def construct_mapping(self, node, deep=False):
        if not isinstance(node, yaml.MappingNode):
            raise yaml.constructor.ConstructorError(None, None, f"expected a mapping, found {node.id}",
                                                    node.start_mark)
        self.flatten_mapping(node)
        seen = {}
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=True)
            if not isinstance(key, str):
                raise yaml.constructor.ConstructorError(
                    None, None, f"key {key!r} is not a string (quote it)", key_node.start_mark)
            if key in seen:
                raise yaml.constructor.ConstructorError(
                    f"while reading the mapping at line {seen[key] + 1}", node.start_mark,
                    f"duplicate key {key!r}", key_node.start_mark)
            seen[key] = key_node.start_mark.line
        return super().construct_mapping(node, deep=deep)


def check_json_values(value, where):
    """Refuses values that have no JSON form (YAML dates, sets, binary)."""
    if isinstance(value, dict):
        for k, v in value.items():
            check_json_values(v, f"{where}/{k}")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            check_json_values(v, f"{where}/{i}")
    elif value is not None and not isinstance(value, (str, bool, int, float)):
        raise Error(f"{where}: {type(value).__name__} value {value!r} has no JSON form (quote it)")


def load_yaml(path):
    name = os.path.basename(path)
    try:
        with open(path, encoding="utf-8") as f:
            data = yaml.load(f, Loader=StrictLoader)
    except yaml.YAMLError as e:
        raise Error(f"{name}: {e}") from None
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise Error(f"{name}: the file is not a mapping")
    check_json_values(data, name + ": ")
    return data


class Merged:
    """The merged document and the file each operation and schema came from."""

    def __init__(self, doc, files, operation_file, schema_file):
        self.doc = doc
        self.files = files  # names in merge order, openapi.yaml first
        self.operation_file = operation_file  # (path, method) -> file name
        self.schema_file = schema_file  # schema name -> file name


def merge(source):
    names = sorted(f for f in os.listdir(source) if f.endswith(".yaml"))
    if TOP_LEVEL_FILE not in names:
        raise Error(f"{TOP_LEVEL_FILE}: missing from {source}")
    names.remove(TOP_LEVEL_FILE)
    names.insert(0, TOP_LEVEL_FILE)

    doc = load_yaml(os.path.join(source, TOP_LEVEL_FILE))
    unknown = sorted(set(doc) - TOP_LEVEL_KEYS)
    if unknown:
        raise Error(f"{TOP_LEVEL_FILE}: unknown top-level key {', '.join(unknown)}")
    paths = doc.setdefault("paths", {})
    components = doc.setdefault("components", {})
    if not isinstance(paths, dict) or not isinstance(components, dict):
        raise Error(f"{TOP_LEVEL_FILE}: paths and components must be mappings")
    schemas = components.setdefault("schemas", {})
    operation_file, schema_file, path_level_file = {}, {}, {}
    for path, item in paths.items():
        for method in item:
            operation_file[(path, method)] = TOP_LEVEL_FILE
    for name in schemas:
        schema_file[name] = TOP_LEVEL_FILE

    for name in names[1:]:
        frag = load_yaml(os.path.join(source, name))
        unknown = sorted(set(frag) - FRAGMENT_KEYS)
        if unknown:
            raise Error(f"{name}: unknown top-level key {', '.join(unknown)} (a fragment holds only paths and components)")
        frag_components = frag.get("components") or {}
        if not isinstance(frag_components, dict):
            raise Error(f"{name}: components must be a mapping")
        unknown = sorted(set(frag_components) - {"schemas"})
        if unknown:
            raise Error(f"{name}: unknown key components.{', components.'.join(unknown)} (a fragment's components hold only schemas)")
        frag_paths = frag.get("paths") or {}
        if not isinstance(frag_paths, dict):
            raise Error(f"{name}: paths must be a mapping")
        for path, item in frag_paths.items():
            if not isinstance(item, dict):
                raise Error(f"{name}: path {path} is not a mapping")
            into = paths.setdefault(path, {})
            for method, op in item.items():
                key = (path, method)
                if method == "parameters":
                    if path in path_level_file:
                        raise Error(f"{name}: path-level parameters of {path} are already declared in {path_level_file[path]}")
                    path_level_file[path] = name
                elif key in operation_file:
                    raise Error(f"{name}: duplicate method {method} of {path}, already defined in {operation_file[key]}")
                else:
                    operation_file[key] = name
                into[method] = op
        frag_schemas = frag_components.get("schemas") or {}
        if not isinstance(frag_schemas, dict):
            raise Error(f"{name}: components.schemas must be a mapping")
        for schema, body in frag_schemas.items():
            if schema in schema_file:
                raise Error(f"{name}: duplicate schema {schema}, already defined in {schema_file[schema]}")
            schema_file[schema] = name
            schemas[schema] = body
    return Merged(doc, names, operation_file, schema_file)


def compact_json(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


def deflate_raw(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    return c.compress(data) + c.flush()


def pieces_of(text, length=PIECE_LENGTH):
    return [text[i:i + length] for i in range(0, len(text), length)]


def stored_pieces(json_bytes):
    text = base64.standard_b64encode(deflate_raw(json_bytes)).decode("ascii")
    return pieces_of(text)


def gen_pieces_cpp(pieces, json_size, compressed_size):
    out = [
        "// Generated by tools/apigen/apigen.py from internal/api/gen/openapi/*.yaml. Do not edit.",
        f"// Compact JSON {json_size} bytes, raw DEFLATE {compressed_size} bytes, "
        f"{len(pieces)} pieces of base64 text.",
        "",
        '#include "internal/api/gen/spec_pieces.h"',
        "",
        "namespace kestramar::apigen {",
        "namespace {",
        "",
        "constexpr std::string_view kPieces[] = {",
    ]
    # Base64 text holds no character that needs escaping in a C++ string.
    out += [f'    "{p}",' for p in pieces]
    out += [
        "};",
        "",
        "}  // namespace",
        "",
        "std::span<const std::string_view> SpecPieces() { return kPieces; }",
        "",
        "}  // namespace kestramar::apigen",
    ]
    return "\n".join(out) + "\n"


def write_if_changed(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def generate(merged, out):
    data = compact_json(merged.doc)
    compressed = deflate_raw(data)
    pieces = pieces_of(base64.standard_b64encode(compressed).decode("ascii"))
    os.makedirs(out, exist_ok=True)
    write_if_changed(os.path.join(out, "spec_pieces.cpp"), gen_pieces_cpp(pieces, len(data), len(compressed)))
    write_if_changed(os.path.join(out, "openapi.json"), data)
    for name, text in routes.outputs(merged).items():
        write_if_changed(os.path.join(out, name), text)
    return len(data), len(compressed), len(pieces)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", default=DEFAULT_SOURCE, help="folder of the YAML source")
    ap.add_argument("--out", help="output folder for spec_pieces.cpp and openapi.json")
    ap.add_argument("--check", action="store_true", help="print a summary per file and run the self-test")
    ap.add_argument("--records", help="output folder for the records and their JSON code (see records.py)")
    args = ap.parse_args(argv)
    if not args.out and not args.check and not args.records:
        ap.error("give --out, --records, --check or several")
    try:
        merged = merge(args.source)
        data = compact_json(merged.doc)
    except Error as e:
        print(f"apigen: {e}", file=sys.stderr)
        return 1
    except (TypeError, ValueError) as e:
        print(f"apigen: the merged document has no JSON form: {e}", file=sys.stderr)
        return 1
    rc = 0
    if args.out:
        generate(merged, args.out)
    if args.records:
        import records  # beside this file

        try:
            records.generate(merged, args.records, write_if_changed)
        except records.Error as e:
            print(f"apigen: {e}", file=sys.stderr)
            return 1
    if args.check:
        import selftest  # beside this file

        sizes = (len(data), len(deflate_raw(data)), len(stored_pieces(data)))
        print(selftest.summary(merged, sizes))
        diffs = selftest.differences(merged)
        if diffs:
            print(f"\nself-test: {len(diffs)} differences", file=sys.stderr)
            for d in diffs:
                print(f"- {d}", file=sys.stderr)
            rc = 1
        else:
            print("self-test: the document is as expected")
    return rc


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    sys.exit(main())
