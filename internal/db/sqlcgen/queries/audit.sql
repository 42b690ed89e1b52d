-- An organisation's audit log: append-only (triggers refuse changes), paged
-- newest first by (ts, id) with optional filters.

-- record: AuditEvent audit_events
-- fields: ID text, OrgID text, Ts int, ActorType text, ActorID text, ActorName text, Action text, TargetType text, TargetID text, Details text, IP text

-- name: InsertAuditEvent :exec
-- params: ID text, OrgID text, Ts int, ActorType text, ActorID text, ActorName text, Action text, TargetType text, TargetID text, Details text, IP text
INSERT INTO audit_events (id, org_id, ts, actor_type, actor_id, actor_name, action, target_type, target_id, details, ip)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);

-- Keyset paging after (BeforeTs, BeforeID); a NULL filter passes every row.
-- The bound "ts <= ..." lets the index on (org_id, ts, id) start the scan at
-- the cursor, so a page deep in the log costs what the first one does; the
-- OR only sorts out the rows of the cursor's own time, and the index gives
-- the order, the id's tie-break included, without a sort. The limit is "+?6", not "?6": SQLite plans with a bare LIMIT parameter's
-- value and so compiles the statement again after every bind of it.
-- name: ListAuditEvents :many
-- params: OrgID text, BeforeTs any, BeforeID ?text, Action any, ActorID any, Lim int
-- result: AuditEvent
SELECT id, org_id, ts, actor_type, actor_id, actor_name, action, target_type, target_id, details, ip
FROM audit_events
WHERE org_id = ?1
  AND ts <= coalesce(?2, 9223372036854775807) AND (?2 IS NULL OR ts < ?2 OR id < ?3)
  AND (?4 IS NULL OR action = ?4)
  AND (?5 IS NULL OR actor_id = ?5)
ORDER BY ts DESC, id DESC
LIMIT +?6;
