// SPDX-License-Identifier: GPL-3.0-or-later
// Parsing and serialising a request that carries one large Base64 member, beside RapidJSON on
// the same text. ParseJsonAnsiView is what the host runs on a request; compare it with
// BM_RapidJsonParse at 10 MiB. Sizes 1, 4, 10 and 16 MiB show whether the time grows linearly.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <memory>
#include <string>

#include "foundation/json_value.h"

namespace {

// Builds a request whose B64Data member holds base64Bytes characters taken from the 64-symbol
// alphabet, inside a fixed envelope of a few dozen bytes, so the payload makes up nearly all of
// the text.
std::string Request(std::size_t base64Bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The 'A' fill only sizes the string, since the loop overwrites every character.
    std::string data(base64Bytes, 'A');
    // A fixed seed gives every run and every benchmark the same text, so parsers and sizes are
    // compared on identical input.
    std::uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        // (x >> 16) & 63 takes six bits from the middle of the state as an index from 0 to 63; the
        // low bits of such a power-of-two-modulus generator repeat with short periods.
        c = kAlphabet[(x >> 16) & 63];
    }
    return "{\"id\":\"17\",\"function\":\"SignDataCAdES_BES\",\"params\":{\"CertIndex\":0,"
           "\"B64Data\":\"" +
           data + "\",\"Detached\":\"1\",\"Attributes\":[]}}";
}

// Copies each char into one wchar_t, which keeps the text unchanged only for ASCII input, as
// Request's is.
std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::size_t Size(const benchmark::State& state) {
    // range(0) is in MiB, and the shift by 20 turns 4 into 4194304 payload characters.
    return static_cast<std::size_t>(state.range(0)) << 20;
}

void BM_ParseJsonText(benchmark::State& state) {
    std::wstring text = Widen(Request(Size(state)));
    for (auto _ : state) {
        // The tree is built and freed inside the timed loop, so its teardown is measured along
        // with the parse.
        std::unique_ptr<CJsonValue> value(ParseJsonText(text.c_str()));
        if (!value)
            state.SkipWithError("parse failed");
        // Keeps the compiler from dropping a parse whose result is otherwise unused.
        benchmark::DoNotOptimize(value.get());
    }
    // Counts characters rather than memory read, so the wide and 8-bit variants report the same
    // figure for the same request.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ParseJsonAnsiText(benchmark::State& state) {
    std::string text = Request(Size(state));
    for (auto _ : state) {
        std::unique_ptr<CJsonValue> value(ParseJsonAnsiText(text.c_str()));
        if (!value)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The host's request path: the 8-bit text read in place, the payload kept as a view.
void BM_ParseJsonAnsiView(benchmark::State& state) {
    std::string text = Request(Size(state));
    for (auto _ : state) {
        std::unique_ptr<CJsonValue> value(ParseJsonAnsiView(text.c_str()));
        if (!value)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(value.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// RapidJSON with its default allocator, on the same 8-bit text.
void BM_RapidJsonParse(benchmark::State& state) {
    std::string text = Request(Size(state));
    for (auto _ : state) {
        // A fresh Document on each iteration puts DOM allocation and teardown inside the timing,
        // as with CJsonValue.
        rapidjson::Document document;
        document.Parse(text.c_str(), text.size());
        if (document.HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(&document);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// RapidJSON on the same UTF-16 units our parser reads.
void BM_RapidJsonParseUtf16(benchmark::State& state) {
    std::wstring text = Widen(Request(Size(state)));
    using Document = rapidjson::GenericDocument<rapidjson::UTF16<wchar_t>>;
    for (auto _ : state) {
        Document document;
        // This overload reads up to the terminating null that c_str() supplies, not a given
        // length.
        document.Parse(text.c_str());
        if (document.HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(&document);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_JsonValueToText(benchmark::State& state) {
    std::wstring text = Widen(Request(Size(state)));
    // Parsed once outside the loop, so only serialisation is timed; throughput is counted against
    // the input text's size, not the output's.
    std::unique_ptr<CJsonValue> value(ParseJsonText(text.c_str()));
    for (auto _ : state) {
        std::wstring out = JsonValueToText(value.get());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_RapidJsonWrite(benchmark::State& state) {
    std::string text = Request(Size(state));
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    for (auto _ : state) {
        // A new buffer on each iteration puts its growth to about the full text size inside the
        // timing.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_RapidJsonWriteUtf16(benchmark::State& state) {
    std::wstring text = Widen(Request(Size(state)));
    using Encoding = rapidjson::UTF16<wchar_t>;
    rapidjson::GenericDocument<Encoding> document;
    document.Parse(text.c_str());
    for (auto _ : state) {
        rapidjson::GenericStringBuffer<Encoding> buffer;
        // The same source and target encoding means no transcoding happens while writing.
        rapidjson::Writer<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(
            buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Payload sizes in MiB; 1, 4, 10 and 16 show whether the time grows linearly with size.
#define SIZES Arg(1)->Arg(4)->Arg(10)->Arg(16)->Unit(benchmark::kMillisecond)
// Each parser is registered next to the RapidJSON case that reads the same encoding, and the
// report follows this order.
BENCHMARK(BM_ParseJsonText)->SIZES;
BENCHMARK(BM_RapidJsonParseUtf16)->SIZES;
BENCHMARK(BM_ParseJsonAnsiText)->SIZES;
BENCHMARK(BM_ParseJsonAnsiView)->SIZES;
BENCHMARK(BM_RapidJsonParse)->SIZES;
BENCHMARK(BM_JsonValueToText)->SIZES;
BENCHMARK(BM_RapidJsonWriteUtf16)->SIZES;
BENCHMARK(BM_RapidJsonWrite)->SIZES;

}  // namespace

BENCHMARK_MAIN();
