-- Every organisation without an internal DNS zone gets the zone of its slug
-- followed by ".internal".
INSERT INTO dns_zones (id, org_id, zone, created_at)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
       substr(lower(hex(randomblob(2))), 2) || '-8' || substr(lower(hex(randomblob(2))), 2) || '-' ||
       lower(hex(randomblob(6))),
       o.id, o.slug || '.internal', CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)
  FROM orgs o
 WHERE NOT EXISTS (SELECT 1 FROM dns_zones z WHERE z.org_id = o.id);
