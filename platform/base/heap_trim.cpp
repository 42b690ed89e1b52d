#include "platform/base/heap_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "platform/base/asio_context.h"
#include "platform/base/offload.h"

namespace kestramar::base {

HeapFigures ReadHeapFigures() {
  HeapFigures f;
  f.free_bytes = mallinfo2().fordblks;
  // The second field of statm is the resident set in pages.
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2) {
      f.resident_bytes = static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }
    std::fclose(statm);
  }
  return f;
}

void TrimHeaps() { malloc_trim(0); }

HeapTrimmer::HeapTrimmer(boost::asio::any_io_executor executor, const Clock& clock, WorkerPool& pool, Logger log,
                         HeapTrimOptions options)
    : executor_(std::move(executor)), clock_(clock), pool_(pool), log_(std::move(log)), opts_(std::move(options)) {}

HeapTrimmer::~HeapTrimmer() { Close(); }

Status HeapTrimmer::Start(const Context& ctx) {
  if (group_) return Fail("heap trimmer: already started");
  group_ = std::make_unique<TaskGroup>(executor_, log_, ctx);
  return group_->Spawn("heap trimmer", Run(group_->context()));
}

void HeapTrimmer::Close() {
  if (group_) group_->Close();
}

Task<Status> HeapTrimmer::Run(Context ctx) {
  for (;;) {
    if (auto slept = co_await Sleep(ctx, clock_, opts_.interval); !slept) {
      // The context ending is how the trimmer stops: no failure.
      if (ctx.Done()) co_return Ok();
      co_return slept;
    }
    auto looked = co_await Offload(pool_, [this] { return Look(); });
    if (!looked) co_return Fail(std::move(looked).error());
  }
}

bool HeapTrimmer::Look() {
  const HeapFigures before = opts_.read();
  const bool high = before.free_bytes >= opts_.threshold;
  // Since the last trim, more was freed, or pages given back were faulted
  // in again (reused, then freed once more).
  const bool grown = before.free_bytes >= free_after_trim_ + opts_.threshold ||
                     before.resident_bytes >= resident_after_trim_ + opts_.threshold;
  const bool due = high && high_before_ && grown;
  high_before_ = high && !due;  // after a trim, two new looks
  if (!due) return false;
  const auto t0 = std::chrono::steady_clock::now();
  opts_.trim();
  const auto took = std::chrono::steady_clock::now() - t0;
  const HeapFigures after = opts_.read();
  free_after_trim_ = after.free_bytes;
  resident_after_trim_ = after.resident_bytes;
  trims_.fetch_add(1);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  log_.Info("free memory given back to the system",
            {{"free_mib", before.free_bytes / kMiB},
             {"resident_mib_before", before.resident_bytes / kMiB},
             {"resident_mib_after", after.resident_bytes / kMiB},
             {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}});
  return true;
}

}  // namespace kestramar::base
