// Independent checks of what the SCIM endpoint answered, run by the SCIM
// black-box test from the checkers' install folder:
//
//   cd <checkers' install folder> && node crosscheck.mjs record.json
//
// The packages are resolved from the working folder (where setup.sh
// installed them at the versions of package-lock.json), not from here.
// record.json holds `resources` (every User and Group answered), `filters`
// (every filter the endpoint accepted) and `patches` (each PATCH fixture
// with the resource before and after). Exits non-zero on the first list of
// problems, printing them.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const require = createRequire(join(process.cwd(), "package.json"));
const { scimPatch } = require("scim-patch");
const { parse } = require("scim2-parse-filter");
const scimmy = require("scimmy");
const SCIMMY = scimmy.default ?? scimmy;

const record = JSON.parse(readFileSync(process.argv[2], "utf8"));
const problems = [];

// Every resource conforms to the core schema of its type.
const schemaOf = { User: SCIMMY.Schemas.User, Group: SCIMMY.Schemas.Group };
for (const r of record.resources) {
  const schema = schemaOf[r?.meta?.resourceType];
  if (!schema) {
    problems.push(`resource without a known meta.resourceType: ${JSON.stringify(r)}`);
    continue;
  }
  try {
    schema.definition.coerce(r, "out");
  } catch (e) {
    problems.push(`${r.meta.resourceType} ${r.id}: ${e.message}`);
  }
}

// Every accepted filter is one comparison with "eq".
for (const f of record.filters) {
  try {
    const ast = parse(f);
    if (ast.op !== "eq" || typeof ast.attrPath !== "string" || typeof ast.compValue !== "string")
      problems.push(`filter ${f}: parsed as ${JSON.stringify(ast)}`);
  } catch (e) {
    problems.push(`filter ${f}: ${e.message}`);
  }
}

// The attribute a PATCH path names: members as a sorted list of ids, an
// attribute filter such as emails[type eq "work"].value as that entry's
// member; names without regard to case.
function attribute(resource, path) {
  const key = (name) => Object.keys(resource).find((k) => k.toLowerCase() === name.toLowerCase());
  const ids = (list) => (list ?? []).map((m) => m.value).sort();
  const m = path.match(/^(\w+)\[(\w+) eq "([^"]*)"\](?:\.(\w+))?$/);
  if (m) {
    const list = resource[key(m[1])];
    if (m[1].toLowerCase() === "members") return ids(list);
    const entry = (list ?? []).find((e) => e[m[2]] === m[3]);
    return m[4] ? entry?.[m[4]] : entry;
  }
  if (path.toLowerCase() === "members") return ids(resource[key("members")]);
  return resource[key(path)];
}
// The endpoint reads "True"/"False" as booleans (RFC 7644 allows the
// service provider to coerce); the generic patcher keeps the text.
const normal = (v) => (typeof v === "string" && /^(true|false)$/i.test(v) ? v.toLowerCase() === "true" : v);

for (const p of record.patches) {
  const ops = p.request.Operations;
  let expected;
  try {
    expected = scimPatch(structuredClone(p.before), ops);
  } catch (e) {
    problems.push(`${p.name}: scim-patch refused it: ${e.message}`);
    continue;
  }
  for (const op of ops) {
    const paths = op.path ? [op.path] : Object.keys(op.value ?? {});
    for (const path of paths) {
      const want = JSON.stringify(normal(attribute(expected, path)));
      const got = JSON.stringify(attribute(p.after, path));
      if (want !== got) problems.push(`${p.name}: ${path}: scim-patch gives ${want}, the endpoint ${got}`);
    }
  }
}

if (problems.length > 0) {
  console.log(problems.join("\n"));
  process.exit(1);
}
console.log(
  `cross-checks passed: ${record.resources.length} resources, ${record.filters.length} filters, ` +
    `${record.patches.length} patches`,
);
