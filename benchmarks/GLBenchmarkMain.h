#pragma once
// The main() of a GL benchmark: a QApplication, the test GL context (published through `context`, when given, while the
// benchmarks run), optional set-up in that context (extension loaders), then Google Benchmark. With ratios, every
// benchmark runs in repetitions and the ratios are printed from their medians (BenchmarkRatios.h); tearDown runs
// while the context still exists.
//
//   int main(int argc, char** argv) { return runGLBenchmarks(argc, argv, &gContext); }

#include "BenchmarkRatios.h"
#include "GLTestFixture.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdio>
#include <functional>

inline int runGLBenchmarks(int argc, char** argv, GLTestContext** context = nullptr,
                           const std::function<void()>& setUp = std::function<void()>(),
                           const std::vector<benchratio::SRatio>& ratios = {}, int repetitions = 5,
                           const std::function<void()>& tearDown = std::function<void()>())
{
    QApplication app(argc, argv);
    GLTestContext gl;
    if (!gl.create()) {
        std::fprintf(stderr, "no OpenGL 4.5 compatibility context\n");
        return 1;
    }
    if (context)
        *context = &gl;
    if (setUp)
        setUp();
    int result = 0;
    if (ratios.empty()) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } else {
        result = benchratio::runBenchmarks(argc, argv, ratios, repetitions);
    }
    if (tearDown)
        tearDown();
    if (context)
        *context = nullptr;
    return result;
}
