#pragma once
// LabelReads: the label look-ups of concurrent queries, taken to the worker
// pool together.
//
// Every query for a label still costs one look-up on the pool; what
// queries that arrive together share is the trip there and back, and, with
// a function that answers several labels at once, that one call (one read
// transaction, say). The first query that finds no read under way starts one through
// Offload; it answers every label queued by then, its own included, and
// wakes their queries. Labels queued while it ran wait for the next read,
// which the first of them starts once this one is over, so no query waits
// behind more than one round of reads. On one processor a hand-off to a
// worker and back costs far more than the count query itself, and each
// trip saved is two thread switches.

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/task.h"
#include "platform/base/worker_pool.h"

namespace kestramar::acmedns {

// The texts of a label and whether it is known.
using LabelAnswer = std::pair<std::vector<std::string>, bool>;
using LabelAnswerFunc = std::function<LabelAnswer(const base::Context& ctx, const std::string& label)>;
// The answers of several labels in one call: `out[i]` for `labels[i]` (the
// same size, each found false on entry).
using LabelAnswersFunc =
    std::function<void(const base::Context& ctx, std::span<const std::string_view> labels, std::span<LabelAnswer> out)>;

class LabelReads {
 public:
  LabelReads() = default;
  LabelReads(const LabelReads&) = delete;
  LabelReads& operator=(const LabelReads&) = delete;

  // `answer` (label) on `pool`, or, when `together` is set, `together`
  // over the labels of the trip; a pool that is stopping gives not found,
  // and what `answer` throws is rethrown here (what `together` throws, to
  // every query of its trip). `pool`, both functions and `label` must stay
  // alive until the call completes.
  base::Task<LabelAnswer> Read(base::WorkerPool& pool, const base::Context& ctx, const LabelAnswerFunc& answer,
                               const LabelAnswersFunc& together, const std::string& label);

 private:
  struct Waiter;
  // Answers (with `run`; else not found) every label queued now, wakes
  // their queries and hands the next read to the first label queued since.
  void Serve(const base::Context& ctx, const LabelAnswerFunc& answer, const LabelAnswersFunc& together, bool run);
  // The calls of Serve for the labels of taken_.
  void AnswerEach(const base::Context& ctx, const LabelAnswerFunc& answer);
  void AnswerTogether(const base::Context& ctx, const LabelAnswersFunc& together);

  std::mutex mu_;
  std::vector<Waiter*> queued_;  // labels waiting for a read
  std::vector<Waiter*> taken_;   // the labels of the read under way
  // What the read under way hands `together`, kept from read to read.
  std::vector<std::string_view> labels_;
  std::vector<LabelAnswer> answers_;
  bool reading_ = false;         // a read is under way or about to start
};

}  // namespace kestramar::acmedns
