#pragma once
// Invitations accepted through an identity provider (Service, core.h): the
// invitation page, the start of the sign-in at one of the organisation's
// providers, and the bootstrap provider an invited owner or administrator
// sets up when the organisation has none. The acceptance itself is the
// completion of the upstream sign-in (login_upstream.h), which enables a
// bootstrap provider bound to the invitation it uses.
//
// A bootstrap provider is stored disabled and bound to its invitation, so
// it is never offered to sign-in or to another invitation; a later attempt
// for the same invitation replaces it while it is still disabled.

#include "internal/core/idps.h"              // IWYU pragma: export
#include "internal/core/local_invitations.h"  // IWYU pragma: export
