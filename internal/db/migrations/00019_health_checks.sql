ALTER TABLE org_settings ADD COLUMN health_checks INTEGER NOT NULL DEFAULT 1 CHECK (health_checks IN (0, 1));
