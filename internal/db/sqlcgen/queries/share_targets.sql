-- Transitions of a share made by its target organisation. They run before the
-- store binds an organisation, so the caller passes the target itself.

-- name: AcceptShare :rows
-- params: AcceptedAt ?int, AcceptedBy text, UpdatedAt int, ID text, OrgID text
UPDATE shares SET status = 'accepted', accepted_at = ?1, accepted_by = ?2, updated_at = ?3
WHERE id = ?4 AND target_org_id = ?5 AND status = 'offered';

-- name: RevokeIncomingShare :rows
-- params: RevokedAt ?int, RevokedBy text, UpdatedAt int, ID text, OrgID text
UPDATE shares SET status = 'revoked', revoked_at = ?1, revoked_by = ?2, updated_at = ?3
WHERE id = ?4 AND target_org_id = ?5 AND status <> 'revoked';
