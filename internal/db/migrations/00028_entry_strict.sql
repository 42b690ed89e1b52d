ALTER TABLE org_settings ADD COLUMN entry_strict INTEGER NOT NULL DEFAULT 0 CHECK (entry_strict IN (0, 1));
