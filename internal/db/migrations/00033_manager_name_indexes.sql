-- Indexes that hold the names the organisation's manager list shows, so
-- that each manager row finds its user's email, its team's name or its
-- role's name and team with one index search instead of an index search
-- and a read of the table row. They lead with the id, not org_id: one
-- that led with org_id would hold every column a listing by organisation
-- wants, and the planner, taking org_id for a selective column, would walk
-- it for every team of the team list in place of searching the role
-- index by team.
CREATE INDEX users_names ON users (id, org_id, email);
CREATE INDEX teams_names ON teams (id, org_id, name);
CREATE INDEX team_roles_names ON team_roles (id, org_id, team_id, name);
