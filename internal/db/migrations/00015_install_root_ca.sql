-- Devices of every organisation install its certificate authority.
UPDATE org_settings SET install_root_ca = 1;
