-- The instance audit log: append-only (triggers refuse changes), paged
-- newest first by (ts, id).

-- record: InstanceAuditEvent instance_audit_events
-- fields: ID text, Ts int, ActorType text, ActorID text, ActorName text, Action text, TargetType text, TargetID text, Details text, IP text

-- name: InsertInstanceAuditEvent :exec
-- params: ID text, Ts int, ActorType text, ActorID text, ActorName text, Action text, TargetType text, TargetID text, Details text, IP text
INSERT INTO instance_audit_events (id, ts, actor_type, actor_id, actor_name, action, target_type, target_id, details, ip)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);

-- Keyset paging: the rows after (BeforeTs, BeforeID) in (ts, id) descending
-- order; no cursor (BeforeTs NULL) starts at the newest row. With BeforeID
-- NULL only rows strictly older than BeforeTs pass. The bound "ts <= ..."
-- lets the index on ts start the scan at the cursor, so a page deep in the
-- log costs what the first one does; the OR only sorts out the rows of the
-- cursor's own time. The limit is "+?3" for the reason given beside the
-- organisation's audit list.
-- name: ListInstanceAuditEvents :many
-- params: BeforeTs any, BeforeID ?text, Lim int
-- result: InstanceAuditEvent
SELECT id, ts, actor_type, actor_id, actor_name, action, target_type, target_id, details, ip
FROM instance_audit_events
WHERE ts <= coalesce(?1, 9223372036854775807) AND (?1 IS NULL OR ts < ?1 OR id < ?2)
ORDER BY ts DESC, id DESC
LIMIT +?3;
