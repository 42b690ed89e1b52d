// Cross-checks of our JOSE layer with an independent implementation.
//
//   node check.mjs CHECKERS_DIR INPUT.json
//
// INPUT holds:
//   jwks:   a key set ({"keys": [...]}) that `verify` checks against
//   verify: [{token, alg}]: each token checked with jwtVerify against jwks,
//           only `alg` allowed
//   sign:   [{alg, kid, pkcs8, claims}]: a token signed here with the PKCS #8
//           key (PEM), header {alg, kid, typ: "JWT"}
// and prints {verified: [{ok, header, payload} | {ok: false, error}],
// signed: [token], signatureBytes: [n]} as JSON.
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [dir, inputPath] = process.argv.slice(2);
const jose = await import(pathToFileURL(path.join(dir, 'node_modules/jose/dist/webapi/index.js')).href);
const input = JSON.parse(readFileSync(inputPath, 'utf8'));

const out = { verified: [], signed: [], signatureBytes: [] };
if (input.verify) {
  const keys = jose.createLocalJWKSet(input.jwks);
  for (const { token, alg } of input.verify) {
    try {
      const { payload, protectedHeader } = await jose.jwtVerify(token, keys, {
        algorithms: [alg],
        // Claims are checked by the callers; the clock is virtual there.
        currentDate: new Date(((JSON.parse(Buffer.from(token.split('.')[1], 'base64url')).iat ?? 0) + 1) * 1000),
      });
      out.verified.push({ ok: true, header: protectedHeader, payload });
    } catch (e) {
      out.verified.push({ ok: false, error: `${e.code ?? ''} ${e.message}` });
    }
    out.signatureBytes.push(Buffer.from(token.split('.')[2], 'base64url').length);
  }
}
for (const { alg, kid, pkcs8, claims } of input.sign ?? []) {
  const key = await jose.importPKCS8(pkcs8, alg);
  out.signed.push(await new jose.SignJWT(claims).setProtectedHeader({ alg, kid, typ: 'JWT' }).sign(key));
}
process.stdout.write(JSON.stringify(out));
