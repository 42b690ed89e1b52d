-- Indexes for reading network managers by subject and in the order they
-- were named, and for reading a user's memberships without the table.
--
-- Every index of these tables leads with org_id, which the planner takes
-- for a selective column: without these, the networks a user manages, the
-- networks naming a team and the network count of each team listed are
-- found by walking every manager or membership row of the organisation.
-- The subject indexes also serve the cascades that delete a user's, a
-- team's or a team role's manager rows. Each holds the network id, which
-- is what a read by subject wants: one that had to visit the table would
-- lose to a walk of the covering list index below.
CREATE INDEX network_managers_user ON network_managers (org_id, user_id, network_id) WHERE user_id IS NOT NULL;
CREATE INDEX network_managers_team ON network_managers (org_id, team_id, network_id) WHERE team_id IS NOT NULL;
CREATE INDEX network_managers_team_role
  ON network_managers (org_id, team_role_id, network_id) WHERE team_role_id IS NOT NULL;
-- The organisation's manager list in its order (creation time, then id),
-- from the index alone: no sort and no table read per listing.
CREATE INDEX network_managers_created
  ON network_managers (org_id, created_at, id, network_id, user_id, team_id, team_role_id);

-- A user's teams and roles straight from the index.
DROP INDEX team_memberships_user;
CREATE INDEX team_memberships_user ON team_memberships (org_id, user_id, team_id, team_role_id);
