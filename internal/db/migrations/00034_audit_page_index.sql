-- The audit page's order, newest first by (ts, id), read straight off an
-- index: with id in it no page sorts the rows of one time in a temporary
-- B-tree, and a page after a cursor starts at the cursor's entry. It holds
-- the older (org_id, ts) index as its prefix, which therefore goes.
CREATE INDEX audit_events_org_ts_id ON audit_events (org_id, ts, id);
DROP INDEX audit_events_org_ts;
