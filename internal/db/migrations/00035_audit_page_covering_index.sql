-- The audit page read off its index alone: after the page's order (org_id,
-- ts, id) the index holds every other column the page selects, so a row
-- of the page costs no search of the table by its rowid. The order and the
-- keyset bounds are those of (org_id, ts, id), whose index it holds as its
-- prefix and which therefore goes.
CREATE INDEX audit_events_page ON audit_events
  (org_id, ts, id, actor_type, actor_id, actor_name, action, target_type, target_id, details, ip);
DROP INDEX audit_events_org_ts_id;
