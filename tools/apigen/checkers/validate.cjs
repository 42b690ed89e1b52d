// Validates an OpenAPI document with the pinned swagger-parser:
//   node validate.cjs <folder holding node_modules> <document.json>
// Exits 0 when the document is valid, 1 with the parser's message otherwise.
"use strict";
const path = require("path");

const [modules, document] = process.argv.slice(2);
if (!modules || !document) {
  console.error("usage: node validate.cjs <checkers folder> <document.json>");
  process.exit(2);
}
const SwaggerParser = require(path.join(modules, "node_modules", "@apidevtools", "swagger-parser"));

SwaggerParser.validate(document)
  .then((api) => {
    console.log(`${document}: valid (${api.info.title} ${api.info.version}, ${Object.keys(api.paths).length} paths)`);
  })
  .catch((err) => {
    console.error(`${document}: ${err.message}`);
    process.exit(1);
  });
