// Sealing and opening full 262,144-byte chunks as data frames, against a bare ChaCha20-Poly1305 loop over
// the same buffers. The framing (header, nonce, associated data, pooled frame buffer) should cost almost
// nothing next to the cipher: the ratio printed at the end is framed / bare throughput.

#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "zuvo_core/src/crypto.h"

using namespace zuvo;

namespace {

struct Buffers {
    QByteArray key = randomBytes(kKeySize);
    QByteArray sender = randomBytes(kIdSize);
    QByteArray recipient = randomBytes(kIdSize);
    QByteArray transferId = randomBytes(kIdSize);
    QByteArray chunk = randomBytes(kChunkSize);
    QByteArray out; // the receiver's reused plaintext buffer
};

Buffers& buffers() {
    static Buffers b;
    return b;
}

// Seal, parse, open: what the sending and receiving nodes do per chunk. The argument is how many frames
// the sender keeps for resending (the pool then cycles through that many buffers).
void framed(benchmark::State& state) {
    Buffers& b = buffers();
    FramePool pool;
    std::deque<QByteArray> kept;
    const auto keep = std::size_t(state.range(0));
    std::uint32_t index = 0;
    for (auto _ : state) {
        kept.push_back(
            sealChunk(pool, b.key, b.sender, b.recipient, b.transferId, 0, index++, false, b.chunk));
        const QByteArray frame = kept.back();
        if (kept.size() > keep) kept.pop_front();
        const auto header = parseDataHeader(frame);
        if (!header || !openChunkInto(b.key, b.sender, b.recipient, *header, frame, b.out)) {
            state.SkipWithError("frame did not open");
            break;
        }
        benchmark::DoNotOptimize(b.out.constData());
    }
    state.SetBytesProcessed(state.iterations() * kChunkSize);
}

// Without the pool and the reused output buffer: a fresh frame and a fresh plaintext per chunk.
void unpooled(benchmark::State& state) {
    Buffers& b = buffers();
    std::uint32_t index = 0;
    for (auto _ : state) {
        const QByteArray frame =
            sealChunk(b.key, b.sender, b.recipient, b.transferId, 0, index++, false, b.chunk);
        const auto header = parseDataHeader(frame);
        const auto plain = header ? openChunk(b.key, b.sender, b.recipient, *header, frame) : std::nullopt;
        if (!plain) {
            state.SkipWithError("frame did not open");
            break;
        }
        benchmark::DoNotOptimize(plain->constData());
    }
    state.SetBytesProcessed(state.iterations() * kChunkSize);
}

// The cipher alone: one context, key and nonce set per message, 56 bytes of associated data, ciphertext and
// tag written into one preallocated buffer and opened from it.
void bareEvp(benchmark::State& state) {
    Buffers& b = buffers();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(seal, cipher, nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex2(open, cipher, nullptr, nullptr, nullptr);
    const auto* key = reinterpret_cast<const unsigned char*>(b.key.constData());
    const auto* in = reinterpret_cast<const unsigned char*>(b.chunk.constData());
    unsigned char nonce[kNonceSize] = {};
    unsigned char ad[56] = {};
    QByteArray sealed(dataFrameSize(kChunkSize), Qt::Uninitialized);
    b.out.resize(kChunkSize);
    auto* ct = reinterpret_cast<unsigned char*>(sealed.data()) + kDataHeaderSize;
    auto* plain = reinterpret_cast<unsigned char*>(b.out.data());
    const int n = int(kChunkSize);
    std::uint32_t index = 0;
    for (auto _ : state) {
        nonce[5] = static_cast<unsigned char>(index++);
        int len = 0;
        bool ok = EVP_EncryptInit_ex2(seal, nullptr, key, nonce, nullptr) &&
                  EVP_EncryptUpdate(seal, nullptr, &len, ad, sizeof ad) &&
                  EVP_EncryptUpdate(seal, ct, &len, in, n) && EVP_EncryptFinal_ex(seal, ct + n, &len) &&
                  EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, ct + n);
        ok = ok && EVP_DecryptInit_ex2(open, nullptr, key, nonce, nullptr) &&
             EVP_DecryptUpdate(open, nullptr, &len, ad, sizeof ad) &&
             EVP_DecryptUpdate(open, plain, &len, ct, n) &&
             EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, ct + n) &&
             EVP_DecryptFinal_ex(open, plain + n, &len) == 1;
        if (!ok) {
            state.SkipWithError("bare cipher failed");
            break;
        }
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(state.iterations() * kChunkSize);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    EVP_CIPHER_free(cipher);
}

// Prints the usual table and remembers each benchmark's throughput for the summary.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double>
        rates; // bytes per second by function name and argument (median of repetitions)

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (it != run.counters.end() && !run.error_occurred && (single || median))
                rates[run.run_name.function_name + run.run_name.args] = it->second;
        }
    }
};

} // namespace

// Medians of a few repetitions: the machine may be busy with other work.
BENCHMARK(bareEvp)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(framed)->Arg(0)->Arg(16)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(unpooled)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto rate = [&](const std::string& benchmark) {
        const auto it = reporter.rates.find(benchmark);
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    const double bare = rate("bareEvp"), plain = rate("framed0"), keeping = rate("framed16"),
                 fresh = rate("unpooled");
    if (bare <= 0 || plain <= 0) return 0; // filtered run: nothing to compare
    std::printf("\nseal+open of 262,144-byte chunks\n");
    std::printf("  bare EVP ChaCha20-Poly1305 : %8.1f MB/s\n", bare / 1e6);
    std::printf("  sealChunk/openChunk        : %8.1f MB/s\n", plain / 1e6);
    if (keeping > 0) std::printf("  same, keeping 16 frames    : %8.1f MB/s\n", keeping / 1e6);
    if (fresh > 0) std::printf("  fresh buffers per chunk    : %8.1f MB/s\n", fresh / 1e6);
    std::printf("  ratio framed / bare        : %8.3f (target >= 0.9)\n", plain / bare);
    return 0;
}
