#include "internal/acmedns/label_reads.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestramar::acmedns {
namespace {

namespace asio = boost::asio;

// A loop thread, a worker pool of one thread and the reads under test; the
// first label's read holds the pool until release_first is set.
class LabelReadsTest : public ::testing::Test {
 protected:
  ~LabelReadsTest() override {
    guard.reset();
    loop.join();
  }
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread loop{[this] { io.run(); }};
  base::WorkerPool pool{1};
  LabelReads reads;
  std::promise<void> first_entered, release_first;
  std::shared_future<void> released = release_first.get_future().share();
};

// Labels that arrive while a read is under way are all answered by the
// next trip, each by its own call and each to its own query; a throw
// reaches only the query whose label threw; a stopped pool answers not
// found.
TEST_F(LabelReadsTest, QueriesThatComeTogetherShareOneTripEachWithItsOwnAnswer) {
  std::mutex mu;
  std::vector<std::string> asked;
  const LabelAnswerFunc answer = [&](const base::Context&, const std::string& label) -> LabelAnswer {
    {
      std::lock_guard lock(mu);
      asked.push_back(label);
    }
    if (label == "first") {
      first_entered.set_value();
      released.wait();
    }
    if (label == "boom") throw std::runtime_error("boom");
    if (label == "unknown") return {{}, false};
    return {{label, label + "-value"}, true};
  };
  const LabelAnswersFunc none;  // each label on its own
  const base::Context ctx = base::Context::Background();
  const std::vector<std::string> labels = {"first", "b", "boom", "c", "unknown"};
  std::map<std::string, std::future<LabelAnswer>> got;
  got["first"] = asio::co_spawn(io, reads.Read(pool, ctx, answer, none, labels[0]), asio::use_future);
  first_entered.get_future().wait();
  for (std::size_t i = 1; i < labels.size(); ++i) {
    got[labels[i]] = asio::co_spawn(io, reads.Read(pool, ctx, answer, none, labels[i]), asio::use_future);
  }
  // The loop runs the reads in order, each queueing its label before it
  // waits, so once this runs all four are queued behind "first".
  std::promise<void> queued;
  asio::post(io, [&] { queued.set_value(); });
  queued.get_future().wait();
  release_first.set_value();

  EXPECT_EQ(got["first"].get(), (LabelAnswer{{"first", "first-value"}, true}));
  EXPECT_EQ(got["b"].get(), (LabelAnswer{{"b", "b-value"}, true}));
  EXPECT_EQ(got["c"].get(), (LabelAnswer{{"c", "c-value"}, true}));
  EXPECT_EQ(got["unknown"].get(), (LabelAnswer{{}, false}));
  EXPECT_THROW(got["boom"].get(), std::runtime_error);
  EXPECT_EQ(asked, labels);              // one call a label, in the order they came
  EXPECT_EQ(pool.GetStats().started, 2u);  // "first" alone, then the other four together

  pool.Stop();
  auto after = asio::co_spawn(io, reads.Read(pool, ctx, answer, none, labels[1]), asio::use_future);
  EXPECT_EQ(after.get(), (LabelAnswer{{}, false}));
  EXPECT_EQ(asked.size(), labels.size());
}

// With a function for several labels, the labels of one trip go to it in
// one call, in the order they came, and each query gets its own answer;
// what it throws reaches every query of its trip.
TEST_F(LabelReadsTest, LabelsOfOneTripGoTogetherToAFunctionForSeveral) {
  std::vector<std::vector<std::string>> calls;  // only the pool's one thread writes it
  const LabelAnswerFunc each = [](const base::Context&, const std::string&) -> LabelAnswer {
    ADD_FAILURE() << "a label was read on its own";
    return {};
  };
  const LabelAnswersFunc together = [&](const base::Context&, std::span<const std::string_view> labels,
                                        std::span<LabelAnswer> out) {
    calls.emplace_back(labels.begin(), labels.end());
    if (labels[0] == "first") {
      first_entered.set_value();
      released.wait();
    }
    if (labels[0] == "boom") throw std::runtime_error("boom");
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(out[i], (LabelAnswer{{}, false}));
      if (labels[i] != "unknown") out[i] = {{std::string(labels[i])}, true};
    }
  };
  const base::Context ctx = base::Context::Background();
  auto read = [&](const std::string& label) {
    return asio::co_spawn(io, reads.Read(pool, ctx, each, together, label), asio::use_future);
  };
  const std::vector<std::string> labels = {"first", "b", "unknown", "c", "boom", "d"};
  std::vector<std::future<LabelAnswer>> got;
  got.push_back(read(labels[0]));
  first_entered.get_future().wait();
  for (std::size_t i = 1; i < 4; ++i) got.push_back(read(labels[i]));
  std::promise<void> queued;
  asio::post(io, [&] { queued.set_value(); });
  queued.get_future().wait();
  release_first.set_value();
  EXPECT_EQ(got[0].get(), (LabelAnswer{{"first"}, true}));
  EXPECT_EQ(got[1].get(), (LabelAnswer{{"b"}, true}));
  EXPECT_EQ(got[2].get(), (LabelAnswer{{}, false}));
  EXPECT_EQ(got[3].get(), (LabelAnswer{{"c"}, true}));
  EXPECT_THROW(read(labels[4]).get(), std::runtime_error);
  EXPECT_EQ(read(labels[5]).get(), (LabelAnswer{{"d"}, true}));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"first"}, {"b", "unknown", "c"}, {"boom"}, {"d"}}));
}

}  // namespace
}  // namespace kestramar::acmedns
