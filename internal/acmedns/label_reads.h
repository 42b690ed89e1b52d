#pragma once
// LabelReads: the label look-ups of concurrent queries, taken to the worker
// pool together.
//
// Every query for a label still costs one call of the answers function on
// the pool; what queries that arrive together share is the trip there and
// back. The first query that finds no read under way starts one through
// Offload; it answers every label queued by then, its own included, and
// wakes their queries. Labels queued while it ran wait for the next read,
// which the first of them starts once this one is over, so no query waits
// behind more than one round of reads. On one processor a hand-off to a
// worker and back costs far more than the count query itself, and each
// trip saved is two thread switches.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"

namespace kestramar::acmedns {

// The texts of a label and whether it is known.
using LabelAnswer = std::pair<std::vector<std::string>, bool>;
using LabelAnswerFunc = std::function<LabelAnswer(const base::Context& ctx, const std::string& label)>;

class LabelReads {
 public:
  LabelReads() = default;
  LabelReads(const LabelReads&) = delete;
  LabelReads& operator=(const LabelReads&) = delete;

  // `answer` (label) on `pool`; a pool that is stopping gives not found,
  // and what `answer` throws is rethrown here. `pool`, `answer` and `label`
  // must stay alive until the call completes.
  base::Task<LabelAnswer> Read(base::WorkerPool& pool, const base::Context& ctx, const LabelAnswerFunc& answer,
                               const std::string& label);

 private:
  struct Waiter;
  // Answers (with `run`; else not found) every label queued now, wakes
  // their queries and hands the next read to the first label queued since.
  void Serve(const base::Context& ctx, const LabelAnswerFunc& answer, bool run);

  std::mutex mu_;
  std::vector<Waiter*> queued_;  // labels waiting for a read
  std::vector<Waiter*> taken_;   // the labels of the read under way
  bool reading_ = false;         // a read is under way or about to start
};

}  // namespace kestramar::acmedns
