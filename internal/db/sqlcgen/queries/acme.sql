-- The file store of the entries' ACME clients, one namespace per group of
-- gateways. Prefixes are compared character for character, never as LIKE
-- patterns, so "%" and "_" in keys stand only for themselves.

-- record: AcmeStorage acme_storage
-- fields: Namespace text, Key text, ValueEnc bytes, ModifiedAt int

-- name: PutACMEItem :exec
-- params: Namespace text, Key text, ValueEnc bytes, ModifiedAt int
INSERT INTO acme_storage (namespace, key, value_enc, modified_at) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT (namespace, key) DO UPDATE SET value_enc = excluded.value_enc, modified_at = excluded.modified_at;

-- name: GetACMEItem :one
-- params: Namespace text, Key text
-- result: AcmeStorage
SELECT namespace, key, value_enc, modified_at FROM acme_storage WHERE namespace = ?1 AND key = ?2;

-- name: ListACMEKeys :many
-- params: Namespace text, Prefix text
-- result: Key text
SELECT key FROM acme_storage
WHERE namespace = ?1 AND substr(key, 1, length(CAST(?2 AS TEXT))) = CAST(?2 AS TEXT)
ORDER BY key;

-- name: DeleteACMEItems :rows
-- params: Namespace text, Key text, Prefix text
DELETE FROM acme_storage
WHERE namespace = ?1 AND (key = ?2 OR substr(key, 1, length(CAST(?3 AS TEXT))) = CAST(?3 AS TEXT));
