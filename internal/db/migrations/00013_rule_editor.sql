-- Access rules record their last editor; existing rules were last edited by
-- their creator.
ALTER TABLE access_rules ADD COLUMN updated_by_type TEXT NOT NULL DEFAULT '';
ALTER TABLE access_rules ADD COLUMN updated_by_id TEXT NOT NULL DEFAULT '';
UPDATE access_rules SET updated_by_type = created_by_type, updated_by_id = created_by_id;
