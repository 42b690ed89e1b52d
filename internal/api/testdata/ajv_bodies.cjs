// The request bodies of the API document as ajv (with ajv-formats) judges
// them: for every operation with a JSON body, the schema's full fixture and
// mutations of it, each with ajv's answer.
//   node ajv_bodies.cjs <checkers folder> <document.json> <dump program>
// Prints a JSON list of {op, mutation, body, ok, location}; location is the
// first error's place in the body, names and indexes joined with ".", with
// the missing or additional property's name appended for those errors.
"use strict";
const path = require("path");
const fs = require("fs");
const { execFileSync } = require("child_process");

const [modules, document, dump] = process.argv.slice(2);
const Ajv = require(path.join(modules, "node_modules", "ajv"));
const addFormats = require(path.join(modules, "node_modules", "ajv-formats"));
const doc = JSON.parse(fs.readFileSync(document, "utf8"));
const fixtures = JSON.parse(execFileSync(dump, { maxBuffer: 64 << 20, encoding: "utf8" }));
const schemas = doc.components.schemas;

const ajv = new Ajv({ strict: false, allErrors: false });
addFormats(ajv);
ajv.addFormat("int64", { type: "number", validate: (n) => Number.isInteger(n) });
ajv.addFormat("binary", { type: "string", validate: () => true });
ajv.addSchema({ $id: "api", components: doc.components });

const resolve = (s) => {
  while (s && s.$ref) s = schemas[s.$ref.split("/").pop()];
  return s;
};
// Properties of an object schema with allOf parts, and its required names.
function shape(s) {
  s = resolve(s);
  if (!s) return { props: {}, required: [] };
  if (s.allOf) {
    const parts = s.allOf.map(shape);
    return { props: Object.assign({}, ...parts.map((p) => p.props)), required: parts.flatMap((p) => p.required) };
  }
  return { props: s.properties || {}, required: s.required || [] };
}

// The mutations of `body` (a fixture of schema `s`), each breaking one rule.
function mutations(body, s) {
  const out = [];
  const { props, required } = shape(s);
  const entries = Object.entries(props).map(([k, v]) => [k, resolve(v)]);
  if (required.length) {
    const b = structuredClone(body);
    delete b[required[0]];
    out.push(["required removed", b]);
  }
  const str = entries.find(([k, v]) => v && v.type === "string" && k in body);
  if (str) out.push(["wrong type", { ...body, [str[0]]: 12345 }]);
  const long = entries.find(([k, v]) => v && v.type === "string" && v.maxLength !== undefined);
  if (long) out.push(["one past maxLength", { ...body, [long[0]]: "a".repeat(long[1].maxLength + 1) }]);
  const en = entries.find(([k, v]) => v && v.enum);
  if (en) out.push(["unknown enum value", { ...body, [en[0]]: "zz-not-a-value" }]);
  const pat = entries.find(([k, v]) => v && v.pattern);
  if (pat) out.push(["pattern broken", { ...body, [pat[0]]: "!!" }]);
  const arr = entries.find(([k, v]) => v && v.type === "array" && resolve(v.items));
  if (arr) {
    const item = resolve(arr[1].items);
    const list = Array.isArray(body[arr[0]]) ? structuredClone(body[arr[0]]) : [];
    list.push(item.type === "object" ? {} : item.type === "string" ? 7 : "x");
    if (item.type !== "object" || shape(item).required.length) out.push(["array item broken", { ...body, [arr[0]]: list }]);
  }
  return out;
}

function location(err) {
  const parts = err.instancePath.split("/").slice(1).map((p) => p.replace(/~1/g, "/").replace(/~0/g, "~"));
  if (err.keyword === "required") parts.push(err.params.missingProperty);
  if (err.keyword === "additionalProperties") parts.push(err.params.additionalProperty);
  return parts.join(".");
}

const cases = [];
for (const [p, item] of Object.entries(doc.paths)) {
  for (const [method, op] of Object.entries(item)) {
    const media = op.requestBody && op.requestBody.content && op.requestBody.content["application/json"];
    if (!media || !media.schema || !media.schema.$ref) continue;
    const name = media.schema.$ref.split("/").pop();
    if (!fixtures[name]) continue;
    const validate = ajv.getSchema(`api#/components/schemas/${name}`);
    const [full, minimal] = fixtures[name];
    const bodies = [["full fixture", full], ["minimal fixture", minimal]];
    if (full && typeof full === "object" && !Array.isArray(full)) bodies.push(...mutations(full, schemas[name]));
    for (const [mutation, body] of bodies) {
      const ok = validate(body);
      cases.push({ op: op.operationId, mutation, body: JSON.stringify(body), ok, location: ok ? "" : location(validate.errors[0]) });
    }
  }
}
process.stdout.write(JSON.stringify(cases));
