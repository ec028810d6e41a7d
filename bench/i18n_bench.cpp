// Conversions of 1 MiB of text by this library and by the C library's iconv, in one run.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "i18n/qnl_codeset.h"
#include "i18n/qnl_conv.h"

namespace {

// Builds a fixed text in the source code set, converts it whole in every iteration and reports
// throughput by input bytes. RunQnl and RunIconv hold the two timed loops; each opens its
// converter and sizes its output before timing, and skips the run if the open fails. The BM_
// functions pair them on the same text, so the two figures of a pair compare directly.
constexpr size_t kTextSize = 1u << 20;

// Mostly ASCII words with the code set's other characters mixed in, as real text is.
std::string MakeText(const std::vector<std::string>& others) {
    std::string t;
    size_t k = 0;
    while (t.size() < kTextSize) {
        t += "words and ";
        // The increment takes effect before the next line, so a round mixes two picks: with six
        // entries, the first round takes entry 0 and then entry 7 % 6 = 1.
        t += others[k++ % others.size()];
        t += others[(k * 7) % others.size()];
    }
    // The last round may overshoot; this cuts back to exactly 1,048,576 bytes, counting bytes and
    // not characters.
    t.resize(kTextSize - (kTextSize % 2));
    return t;
}

std::string Utf8Text() {
    return MakeText({"\xC3\xA9", "\xE2\x82\xAC", "\xE3\x81\x82", "\xE6\xBC\xA2", "\xC3\xBC ",
                     "\xF0\x9F\x98\x80"});
}
std::string Cp1252Text() { return MakeText({"\xE9", "\x80", "\xFC", "\xE4\xDF", "\x93q\x94"}); }
std::string SjisText() {
    return MakeText({"\x82\xA0", "\x8A\xBF\x8E\x9A", "\x83\x41", "\x88\xA3", "\xB1"});
}

qnl_codeset_t* OpenConverter(const char* name) {
    qnl_set_dir(QNL_CONVERTER_DIR);
    return qnl_codeset_open(name);
}

void Report(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void RunIconv(benchmark::State& state, const char* to, const char* from, const std::string& in,
              size_t outSize) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::vector<char> out(outSize);
    for (auto _ : state) {
        // Null arguments put the descriptor back in its initial state, so no iteration inherits
        // the one before.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv advances both pointers and lowers both counts, so all four are set afresh for each
        // pass.
        char* ip = const_cast<char*>(in.data());
        size_t il = in.size();
        char* op = out.data();
        size_t ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        benchmark::DoNotOptimize(op);
    }
    iconv_close(cd);
    Report(state, in.size());
}

template <typename Out>
void RunQnl(benchmark::State& state, const char* name, const std::string& in, size_t outSize) {
    qnl_codeset_t* cs = OpenConverter(name);
    if (!cs) {
        state.SkipWithError("converter file not found");
        return;
    }
    std::vector<Out> out(outSize);
    for (auto _ : state) {
        int32_t n;
        // Out picks the call at compile time; the branch not taken is discarded, since its buffer
        // type would not fit. The capacity is given in elements of Out, not in bytes.
        if constexpr (sizeof(Out) == 2) {
            n = qnl_to_ucs2(cs, in.data(), int32_t(in.size()), out.data(), int32_t(out.size()));
        } else {
            n = qnl_to_utf8(cs, in.data(), int32_t(in.size()), out.data(), int32_t(out.size()));
        }
        benchmark::DoNotOptimize(n);
    }
    qnl_codeset_close(cs);
    Report(state, in.size());
}

void BM_utf8_to_ucs2_qnl(benchmark::State& state) {
    const std::string in = Utf8Text();
    // A UTF-8 character never needs more 16-bit units than it has bytes; the iconv twin counts
    // bytes and so doubles this.
    RunQnl<uint16_t>(state, "UTF8", in, in.size() + 1);
}
void BM_utf8_to_ucs2_iconv(benchmark::State& state) {
    const std::string in = Utf8Text();
    RunIconv(state, "UTF-16LE", "UTF-8", in, 2 * in.size() + 2);
}
void BM_cp1252_to_utf8_qnl(benchmark::State& state) {
    const std::string in = Cp1252Text();
    // One CP1252 byte becomes at most three in UTF-8, as 0x80 becomes E2 82 AC.
    RunQnl<char>(state, "CP1252", in, 3 * in.size() + 1);
}
void BM_cp1252_to_utf8_iconv(benchmark::State& state) {
    const std::string in = Cp1252Text();
    RunIconv(state, "UTF-8", "CP1252", in, 3 * in.size() + 1);
}
void BM_sjis_to_utf8_qnl(benchmark::State& state) {
    const std::string in = SjisText();
    RunQnl<char>(state, "CP932", in, 3 * in.size() + 1);
}
void BM_sjis_to_utf8_iconv(benchmark::State& state) {
    const std::string in = SjisText();
    RunIconv(state, "UTF-8", "CP932", in, 3 * in.size() + 1);
}

}  // namespace

BENCHMARK(BM_utf8_to_ucs2_qnl)->Name("BM_utf8_to_ucs2/qnl");
BENCHMARK(BM_utf8_to_ucs2_iconv)->Name("BM_utf8_to_ucs2/iconv");
BENCHMARK(BM_cp1252_to_utf8_qnl)->Name("BM_cp1252_to_utf8/qnl");
BENCHMARK(BM_cp1252_to_utf8_iconv)->Name("BM_cp1252_to_utf8/iconv");
BENCHMARK(BM_sjis_to_utf8_qnl)->Name("BM_sjis_to_utf8/qnl");
BENCHMARK(BM_sjis_to_utf8_iconv)->Name("BM_sjis_to_utf8/iconv");
BENCHMARK_MAIN();
