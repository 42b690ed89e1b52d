// Validates the JSON that the generated writers give for every record's
// fixtures against the record's schema in the API document, with the
// pinned ajv and ajv-formats:
//   node ajv_records.cjs <checkers folder> <document.json> <dump program>
// The dump program prints {"<schema>": [<full fixture>, <minimal fixture>], ...}.
// Besides the schema, each fully set fixture must carry exactly the
// properties its schema declares (at every level), so a member written
// under a wrong name is caught even where the schema allows extra ones.
// Exits 0 when every fixture is valid, 1 naming each one that is not.
"use strict";
const path = require("path");
const fs = require("fs");
const { execFileSync } = require("child_process");

const [modules, document, dump] = process.argv.slice(2);
if (!modules || !document || !dump) {
  console.error("usage: node ajv_records.cjs <checkers folder> <document.json> <dump program>");
  process.exit(2);
}
const Ajv = require(path.join(modules, "node_modules", "ajv"));
const addFormats = require(path.join(modules, "node_modules", "ajv-formats"));

const doc = JSON.parse(fs.readFileSync(document, "utf8"));
const fixtures = JSON.parse(execFileSync(dump, { maxBuffer: 64 << 20, encoding: "utf8" }));
const schemas = doc.components.schemas;

// OpenAPI keywords beside JSON Schema need strict mode off; ajv reads
// `nullable` itself. The document's own formats that JSON Schema lacks:
const ajv = new Ajv({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addFormat("int64", { type: "number", validate: (n) => Number.isInteger(n) });
ajv.addFormat("binary", { type: "string", validate: () => true });
// The document's components as one schema, so that "#/components/..."
// references resolve from every record's schema.
ajv.addSchema({ $id: "api", components: doc.components });

function resolve(s) {
  while (s && s.$ref) s = schemas[s.$ref.split("/").pop()];
  return s;
}

// The properties of an object schema, allOf parts included; null for a
// schema that is not an object with properties.
function properties(s) {
  s = resolve(s);
  if (!s) return null;
  if (s.allOf) return Object.assign({}, ...s.allOf.map((p) => properties(p) || {}));
  return s.properties ? s.properties : null;
}

function sameKeys(value, s, where, problems) {
  s = resolve(s);
  if (!s) return;
  if (Array.isArray(value)) {
    value.forEach((v, i) => sameKeys(v, s.items, `${where}[${i}]`, problems));
    return;
  }
  const props = properties(s);
  if (!props || value === null || typeof value !== "object") return;
  const want = Object.keys(props).sort().join(",");
  const got = Object.keys(value).sort().join(",");
  if (want !== got) problems.push(`${where}: members ${got}, the schema declares ${want}`);
  for (const [k, v] of Object.entries(value)) if (props[k]) sameKeys(v, props[k], `${where}.${k}`, problems);
}

const failures = [];
let checked = 0;
const expected = Object.keys(schemas).filter((n) => properties(schemas[n]) !== null);
for (const name of expected) if (!(name in fixtures)) failures.push(`${name}: no fixture`);
for (const [name, [full, minimal]] of Object.entries(fixtures)) {
  const validate = ajv.getSchema(`api#/components/schemas/${name}`);
  if (!validate) {
    failures.push(`${name}: no such schema`);
    continue;
  }
  for (const [kind, value] of [["full", full], ["minimal", minimal]]) {
    checked++;
    if (!validate(value)) failures.push(`${name} (${kind}): ${ajv.errorsText(validate.errors)}`);
  }
  const problems = [];
  sameKeys(full, schemas[name], name, problems);
  failures.push(...problems);
}
if (failures.length) {
  for (const f of failures) console.error(f);
  console.error(`ajv: ${failures.length} problems in ${checked} fixtures`);
  process.exit(1);
}
console.log(`ajv: ${checked} fixtures of ${Object.keys(fixtures).length} records are valid`);
