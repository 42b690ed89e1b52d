#pragma once
// The public pages' answers as written, kept until the next write through
// the database handle or a change of the public URL they name
// (db/kept_answers.h), so that a repeated request is answered on the
// network thread, without a read or a hop to the worker pool.

#include "internal/db/kept_answers.h"

namespace kestramar::api {

class PublicAnswers : public db::KeptAnswers {};

}  // namespace kestramar::api
