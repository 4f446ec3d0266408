// The figures of one benchmark, kept as JSON so that runs can be compared: one file per benchmark
// in $TALVEX_BENCH_RESULTS (scripts/run-bench.sh sets it), else in "results" beside the program.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace talvex::bench {

enum class Better { lower, higher };

class Report {
 public:
  explicit Report(std::string benchmark) : _benchmark(std::move(benchmark)) {}
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  ~Report() { save(); }

  // A figure with a target: met when the value is on the right side of it (a NaN never is).
  bool add(const std::string& name, double value, const std::string& unit, double target,
           Better better) {
    const bool met = better == Better::lower ? value <= target : value >= target;
    _figures.push_back({{"name", name},
                        {"value", finite(value)},
                        {"unit", unit},
                        {"target", (better == Better::lower ? "<= " : ">= ") + number(target)},
                        {"met", met}});
    _all_met = _all_met && met;
    return met;
  }

  // A figure shown for comparison only.
  void add(const std::string& name, double value, const std::string& unit) {
    _figures.push_back({{"name", name},
                        {"value", finite(value)},
                        {"unit", unit},
                        {"target", nullptr},
                        {"met", nullptr}});
  }

  bool all_met() const { return _all_met; }

 private:
  static nlohmann::ordered_json finite(double v) {
    if (!std::isfinite(v)) return nullptr;
    return std::round(v * 1000) / 1000;
  }
  static std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
  }

  static std::filesystem::path directory() {
    if (const char* dir = std::getenv("TALVEX_BENCH_RESULTS"); dir && *dir) return dir;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::current_path() : self.parent_path()) / "results";
  }

  void save() const {
    std::error_code ec;
    const auto dir = directory();
    std::filesystem::create_directories(dir, ec);
    std::ofstream out(dir / (_benchmark + ".json"));
    out << nlohmann::ordered_json{{"benchmark", _benchmark}, {"figures", _figures}}.dump(2) << "\n";
    if (!out) std::fprintf(stderr, "cannot write %s.json in %s\n", _benchmark.c_str(), dir.c_str());
  }

  std::string _benchmark;
  nlohmann::ordered_json _figures = nlohmann::ordered_json::array();
  bool _all_met = true;
};

}  // namespace talvex::bench
