// The cost of handing a job to the worker pool and getting its result back on the event loop: batches of
// small jobs (a checksum of 1 KiB, far cheaper than the hand-off) given to CipherPool and awaited in the
// order given, with one job in flight at a time or eight (as the sender seals ahead; with the loop idle
// between them, or busy with as much work of its own), against the same jobs handed over the way the pool
// did before (a QPromise per job, its QFuture awaited through QCoro, which watches it with a
// QFutureWatcher), and against the loop doing the work itself. "CPU" is the loop thread's time, which is
// what a hand-over takes from a transfer. The ratios at the end are per job, pool / QFuture: below 1 is
// cheaper.

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>

#include <benchmark/benchmark.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "zuvo_core/src/cipher_pool.h"

using namespace zuvo;

namespace {

constexpr int kJobsPerBatch = 2000;
constexpr int kRepetitions = 7;
// Jobs in flight, and whether the loop works beside them.
constexpr std::pair<int, int> kShapes[] = {{1, 0}, {8, 0}, {8, 1}};

const QByteArray& input() {
    static const QByteArray bytes(1024, '\x5a');
    return bytes;
}

bool checksum(const QByteArray& bytes, std::uint64_t* out) {
    std::uint64_t sum = 0;
    for (const char c : bytes)
        sum = sum * 31 + std::uint8_t(c);
    *out = sum;
    return true;
}

// The previous hand-over: workers as in CipherPool, each job finishing a QPromise whose QFuture the loop
// awaits.
class FuturePool {
public:
    explicit FuturePool(int threads) {
        for (int i = 0; i < threads; ++i)
            m_workers.emplace_back([this] { work(); });
    }
    ~FuturePool() {
        {
            const std::lock_guard<std::mutex> held(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& worker : m_workers)
            worker.join();
    }

    struct Job {
        QFuture<void> future;
        std::shared_ptr<std::atomic<bool>> ok;
        QCoro::Task<bool> result() const {
            const QFuture<void> f = future;
            co_await f;
            co_return ok->load(std::memory_order_acquire);
        }
    };

    Job run(std::function<bool()> work) {
        auto promise = std::make_shared<QPromise<void>>();
        Job job{promise->future(), std::make_shared<std::atomic<bool>>(false)};
        promise->start();
        {
            const std::lock_guard<std::mutex> held(m_lock);
            m_jobs.push_back([promise, ok = job.ok, work = std::move(work)]() mutable {
                const bool done = work();
                work = nullptr;
                ok->store(done, std::memory_order_release);
                promise->finish();
            });
        }
        m_wake.notify_one();
        return job;
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> held(m_lock);
                m_wake.wait(held, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::vector<std::thread> m_workers;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
};

// One batch: jobs given `depth` ahead of the one awaited, awaited in order. A busy loop does as much work
// of its own per job as a job does (as the receiving loop reads and acknowledges frames while chunks are
// opened), so jobs finish while it works and their hand-overs come back together.
template <typename Pool> QCoro::Task<bool> batch(Pool& pool, int depth, bool busy) {
    using Job = decltype(pool.run(std::function<bool()>()));
    std::deque<std::pair<Job, std::shared_ptr<std::uint64_t>>> inFlight;
    int given = 0;
    bool ok = true;
    while (given < kJobsPerBatch || !inFlight.empty()) {
        while (given < kJobsPerBatch && int(inFlight.size()) < depth) {
            auto out = std::make_shared<std::uint64_t>(0);
            inFlight.emplace_back(pool.run([bytes = input(), out] { return checksum(bytes, out.get()); }),
                                  out);
            ++given;
        }
        if (busy) {
            std::uint64_t own = 0;
            checksum(input(), &own);
            benchmark::DoNotOptimize(own);
        }
        auto result = inFlight.front().first.result();
        ok = co_await std::move(result) && ok;
        benchmark::DoNotOptimize(*inFlight.front().second);
        inFlight.pop_front();
    }
    co_return ok;
}

template <typename Pool> void handOff(benchmark::State& state) {
    Pool pool(int(state.range(0)));
    const int depth = int(state.range(1));
    const bool busy = state.range(2) != 0;
    for (auto _ : state)
        if (!QCoro::waitFor(batch(pool, depth, busy))) {
            state.SkipWithError("a job failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}

void viaPool(benchmark::State& state) {
    handOff<CipherPool>(state);
}
void viaFuture(benchmark::State& state) {
    handOff<FuturePool>(state);
}

// The same work on the loop, with no hand-over at all.
void onLoop(benchmark::State& state) {
    std::uint64_t out = 0;
    for (auto _ : state) {
        for (int i = 0; i < kJobsPerBatch; ++i) {
            const QByteArray bytes = input();
            checksum(bytes, &out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}

// Prints the usual table and keeps each run's median wall and loop-thread CPU time per batch.
class Reporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double wall = 0, cpu = 0;
    };
    std::map<std::string, Times> times; // by function name and arguments

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!run.error_occurred && (single || median))
                times[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/") +
                      run.run_name.args] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
    }
};

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "depth", "busy"});
    for (const auto& [depth, busy] : kShapes)
        for (const int threads : {1, 2, 4})
            b->Args({threads, depth, busy});
    b->Unit(benchmark::kMicrosecond)->MinTime(0.2)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
}

} // namespace

// Run with --benchmark_enable_random_interleaving=true (scripts/bench cipher_handoff -- ...) on a busy
// machine, so that both hand-overs see the same load.
BENCHMARK(viaFuture)->Apply(arguments);
BENCHMARK(viaPool)->Apply(arguments);
BENCHMARK(onLoop)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& t = reporter.times;
    const auto loop = t.find("onLoop");
    std::printf("\nper job of %d, microseconds (wall / loop-thread CPU), median of %d\n", kJobsPerBatch,
                kRepetitions);
    if (loop != t.end())
        std::printf("  the loop doing the job itself        : %6.2f / %6.2f\n",
                    loop->second.wall / kJobsPerBatch, loop->second.cpu / kJobsPerBatch);
    for (const auto& [depth, busy] : kShapes)
        for (const int threads : {1, 2, 4}) {
            const std::string args = "/threads:" + std::to_string(threads) +
                                     "/depth:" + std::to_string(depth) + "/busy:" + std::to_string(busy);
            const auto future = t.find("viaFuture" + args), pool = t.find("viaPool" + args);
            if (future == t.end() || pool == t.end()) continue;
            std::printf("  threads %d depth %d %s: QFuture %6.2f / %6.2f, pool %6.2f / %6.2f; pool/QFuture "
                        "%5.2f wall, "
                        "%5.2f loop CPU\n",
                        threads, depth, busy ? "busy" : "idle", future->second.wall / kJobsPerBatch,
                        future->second.cpu / kJobsPerBatch, pool->second.wall / kJobsPerBatch,
                        pool->second.cpu / kJobsPerBatch, pool->second.wall / future->second.wall,
                        pool->second.cpu / future->second.cpu);
        }
    return 0;
}
