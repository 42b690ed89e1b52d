// An OpenID Connect provider on loopback for the upstream identity-provider
// tests, run from the folder where scripts/setup.sh installed the pinned
// packages (they are resolved from the working folder, not from here):
//
//   cd <install folder> && node op.mjs [PORT]
//
// It listens on 127.0.0.1:PORT (0 or absent: any free port), with the
// issuer http://127.0.0.1:PORT, and prints one line to standard error once
// it is ready: "op: ready http://127.0.0.1:PORT". Its signing keys are made
// afresh at every start, so starting it again on the same port is a key
// rotation.
//
// Clients (secret "kestra-secret", redirect https://km.test/auth/callback,
// code flow with PKCE, auth_time in every ID token, refresh tokens always
// issued):
//   kestra           refresh tokens are never rotated
//   kestra-rotating  refresh tokens are rotated at every use
//   kestra-<ALG>     ID tokens signed with ALG (RS256 ... EdDSA)
//
// Accounts: any login name; the login name is the subject. "alice" has the
// role claims; her e-mail differs between the ID token and user
// information, and her "email_verified" is the string "true".
//
// Test routes beside the provider's own:
//   GET /test/counts  the requests seen so far per path, as JSON
//   POST /test/next?path=P&status=S[&error=E&description=D][&access_token=T][&hang=1]
//                     the next request to path P (e.g. "/token", "/me") gets
//                     status S with the OAuth error body {error,
//                     error_description} when E is given, a token answer
//                     holding only the access token T when T is given, or
//                     no answer at all with hang=1; other requests are the
//                     provider's
import { createRequire } from "node:module";
import { generateKeyPairSync, randomUUID } from "node:crypto";
import { createServer } from "node:http";
import { join } from "node:path";

const require = createRequire(join(process.cwd(), "package.json"));
const oidc = require("oidc-provider");
const Provider = oidc.default ?? oidc.Provider ?? oidc;

const port = Number(process.argv[2] ?? 0);
const secret = "kestra-secret";
const redirect = "https://km.test/auth/callback";
const algs = ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "EdDSA"];

function privateJWK(type, options) {
  const { privateKey } = generateKeyPairSync(type, options);
  return { ...privateKey.export({ format: "jwk" }), kid: randomUUID(), use: "sig" };
}

const keys = [
  privateJWK("rsa", { modulusLength: 2048 }),
  privateJWK("ec", { namedCurve: "P-256" }),
  privateJWK("ec", { namedCurve: "P-384" }),
  privateJWK("ed25519"),
];

function client(id, extra = {}) {
  return {
    client_id: id,
    client_secret: secret,
    redirect_uris: [redirect],
    grant_types: ["authorization_code", "refresh_token"],
    response_types: ["code"],
    token_endpoint_auth_method: "client_secret_basic",
    require_auth_time: true,
    ...extra,
  };
}

// The claims of an account, by where they go ("id_token" or "userinfo").
function claimsOf(sub, use) {
  if (sub !== "alice") {
    return { sub, email: `${sub}@example.test`, email_verified: true, preferred_username: sub };
  }
  return {
    sub,
    email: use === "id_token" ? "alice@id.example.test" : "alice@info.example.test",
    email_verified: "true",
    given_name: "Alice",
    family_name: "Smith",
    groups: ["ops", "dev"],
    realm_access: { roles: ["viewer", "editor", "viewer"] },
    "urn:zitadel:iam:org:project:42:roles": { "project-admin": { 42: "example.test" } },
  };
}

const counts = {};
const next = new Map(); // path -> the one answer its next request gets
const server = createServer();
server.listen(port, "127.0.0.1", () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    clients: [
      client("kestra"),
      client("kestra-rotating"),
      ...algs.map((alg) => client(`kestra-${alg}`, { id_token_signed_response_alg: alg })),
    ],
    jwks: { keys },
    enabledJWA: { idTokenSigningAlgValues: algs },
    scopes: ["openid", "offline_access", "email", "profile", "groups", "roles"],
    claims: {
      openid: ["sub"],
      email: ["email", "email_verified"],
      profile: ["name", "given_name", "family_name", "preferred_username"],
      groups: ["groups"],
      roles: ["realm_access", "urn:zitadel:iam:org:project:42:roles"],
    },
    // The scope claims go into the ID token as well as user information.
    conformIdTokenClaims: false,
    async findAccount(ctx, sub) {
      return { accountId: sub, async claims(use) { return claimsOf(sub, use); } };
    },
    pkce: { required: () => true },
    issueRefreshToken: async (ctx, c) => c.grantTypeAllowed("refresh_token"),
    rotateRefreshToken: (ctx) => ctx.oidc.client.clientId === "kestra-rotating",
    features: {
      devInteractions: { enabled: true },
      revocation: { enabled: true },
      introspection: { enabled: true },
    },
    cookies: { keys: ["kestramar-test-cookies"] },
  });
  const callback = provider.callback();
  server.on("request", (req, res) => {
    const url = new URL(req.url, issuer);
    const path = url.pathname;
    if (path === "/test/counts") {
      res.setHeader("content-type", "application/json");
      res.end(JSON.stringify(counts));
      return;
    }
    if (path === "/test/next") {
      next.set(url.searchParams.get("path"), Object.fromEntries(url.searchParams));
      res.end("ok");
      return;
    }
    counts[path] = (counts[path] ?? 0) + 1;
    const answer = next.get(path);
    if (answer) {
      next.delete(path);
      if (answer.hang) return; // never answered; the client gives up
      res.statusCode = Number(answer.status);
      res.setHeader("content-type", "application/json");
      const body = answer.error
        ? { error: answer.error, error_description: answer.description ?? "" }
        : answer.access_token
          ? { access_token: answer.access_token, token_type: "Bearer", expires_in: 60 }
          : {};
      res.end(JSON.stringify(body));
      return;
    }
    callback(req, res);
  });
  process.stderr.write(`op: ready ${issuer}\n`);
});
