#pragma once
// Ratios between the figures of one benchmark program, each taken from the medians of the program's own
// repetitions: every benchmark runs several times (5 unless --benchmark_repetitions says otherwise), the median of
// each side is taken over those repetitions, and the ratio of the two medians is printed after the usual table,
// beside its goal. Both sides come from the same run, so a loaded machine slows both.
//
//   return benchratio::runBenchmarks(argc, argv, {{"decoder / memcpy", {"BM_Decode"}, {"BM_Memcpy"}, 8.0}});
//
// A side is a benchmark's wall time per iteration (seconds), its CPU time per iteration, one of its counters, or a
// constant time in seconds (a budget).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace benchratio
{
struct SSide
{
    enum EKind
    {
        WallTime,
        CpuTime,
        Counter,
        Constant
    };
    SSide(const char* benchmarkName) : benchmark(benchmarkName) {}
    SSide(std::string benchmarkName, EKind k = WallTime, std::string counterName = std::string())
        : benchmark(std::move(benchmarkName)), kind(k), counter(std::move(counterName))
    {}
    static SSide constant(double v, std::string label)
    {
        SSide s(std::move(label), Constant);
        s.value = v;
        return s;
    }
    static SSide cpu(std::string name) { return SSide(std::move(name), CpuTime); }
    static SSide counterOf(std::string name, std::string counterName)
    {
        return SSide(std::move(name), Counter, std::move(counterName));
    }

    std::string benchmark; // function name with its arguments, as printed without "/repeats" or "/iterations"; the
                           // label of a constant
    EKind kind = WallTime;
    std::string counter;
    double value = 0.0; // the constant
};

struct SRatio
{
    std::string name;
    SSide numerator;
    SSide denominator;
    double goal = 0.0;     // 0: none
    bool atMost = true;    // the goal is an upper bound (else a lower bound)
    std::vector<SSide> plus = {}; // further sides added to the numerator (a sum of stages over a budget)
};

// A console reporter that also keeps every repetition's figures for the ratios.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    explicit CRatioReporter(std::vector<SRatio> ratios) : m_ratios(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0)
                continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            SFigures& f = m_figures[name];
            f.wall.push_back(run.real_accumulated_time / double(run.iterations));
            f.cpu.push_back(run.cpu_accumulated_time / double(run.iterations));
            for (const auto& c : run.counters)
                f.counters[c.first].push_back(c.second.value);
        }
    }

    void Finalize() override
    {
        benchmark::ConsoleReporter::Finalize();
        if (m_ratios.empty())
            return;
        std::printf("\nRatios from the medians of each benchmark's repetitions in this run:\n");
        for (const SRatio& r : m_ratios) {
            int n1 = 0, n2 = 0;
            double a = median(r.numerator, n1);
            const double b = median(r.denominator, n2);
            std::string numerator = shown(r.numerator, a);
            for (const SSide& side : r.plus) {
                int n = 0;
                const double v = median(side, n);
                n1 = std::min(n1, n);
                a += v;
                numerator += " + " + shown(side, v);
            }
            if (n1 == 0 || n2 == 0 || !(b != 0.0)) {
                std::printf("  %-44s  not measured (a side has no result)\n", r.name.c_str());
                continue;
            }
            const double ratio = a / b;
            std::printf("  %-44s %10.3f   (%s / %s, %d and %d repetitions)", r.name.c_str(), ratio,
                        numerator.c_str(), shown(r.denominator, b).c_str(), n1, n2);
            if (r.goal > 0.0) {
                const bool met = r.atMost ? ratio <= r.goal : ratio >= r.goal;
                std::printf("   goal %s %g: %s", r.atMost ? "<=" : ">=", r.goal, met ? "met" : "NOT met");
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

    // The median of one side over the repetitions (count: how many there were).
    double median(const SSide& side, int& count) const
    {
        count = 0;
        if (side.kind == SSide::Constant) {
            count = 1;
            return side.value;
        }
        const auto it = m_figures.find(side.benchmark);
        if (it == m_figures.end())
            return 0.0;
        std::vector<double> v;
        if (side.kind == SSide::WallTime)
            v = it->second.wall;
        else if (side.kind == SSide::CpuTime)
            v = it->second.cpu;
        else {
            const auto c = it->second.counters.find(side.counter);
            if (c == it->second.counters.end())
                return 0.0;
            v = c->second;
        }
        count = int(v.size());
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        const size_t m = v.size() / 2;
        return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
    }

private:
    struct SFigures
    {
        std::vector<double> wall, cpu;
        std::map<std::string, std::vector<double>> counters;
    };

    // A time in seconds with a unit that suits it.
    static std::string duration(double seconds)
    {
        char text[32];
        const double a = seconds < 0 ? -seconds : seconds;
        if (a >= 1.0)
            std::snprintf(text, sizeof text, "%.4g s", seconds);
        else if (a >= 1e-3)
            std::snprintf(text, sizeof text, "%.4g ms", seconds * 1e3);
        else if (a >= 1e-6)
            std::snprintf(text, sizeof text, "%.4g us", seconds * 1e6);
        else
            std::snprintf(text, sizeof text, "%.4g ns", seconds * 1e9);
        return text;
    }

    static std::string shown(const SSide& side, double v)
    {
        char text[256];
        switch (side.kind) {
        case SSide::WallTime:
            std::snprintf(text, sizeof text, "%s %s wall", side.benchmark.c_str(), duration(v).c_str());
            break;
        case SSide::CpuTime:
            std::snprintf(text, sizeof text, "%s %s CPU", side.benchmark.c_str(), duration(v).c_str());
            break;
        case SSide::Counter:
            std::snprintf(text, sizeof text, "%s %s %.4g", side.benchmark.c_str(), side.counter.c_str(), v);
            break;
        case SSide::Constant:
            std::snprintf(text, sizeof text, "%s", side.benchmark.c_str());
            break;
        }
        return text;
    }

    std::vector<SRatio> m_ratios;
    std::map<std::string, SFigures> m_figures;
};

// Google Benchmark with repetitions (default 5, aggregates shown beside each repetition) and the ratios printed at
// the end. Returns the program's exit code.
inline int runBenchmarks(int argc, char** argv, const std::vector<SRatio>& ratios, int defaultRepetitions = 5)
{
    std::vector<char*> args(argv, argv + argc);
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i)
        repetitionsGiven = repetitionsGiven || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    std::string repetitions = "--benchmark_repetitions=" + std::to_string(defaultRepetitions);
    if (!repetitionsGiven)
        args.insert(args.begin() + 1, &repetitions[0]);
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    CRatioReporter reporter(ratios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
} // namespace benchratio
