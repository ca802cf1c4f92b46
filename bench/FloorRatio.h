// A measured piece of work against its floor in the same run: each iteration runs the work and
// then the floor, so that both see the same machine load, and the benchmark reports the median
// of each (thread CPU time, which a shared machine disturbs least, and wall time) and the ratio
// of the CPU medians.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

class FloorRatio {
 public:
  // Times one call of work (paired with the next Floor call).
  template <typename Part>
  void Work(Part&& work) {
    Time(work, m_WorkCpu, m_WorkWall);
  }
  template <typename Part>
  void Floor(Part&& floor) {
    Time(floor, m_FloorCpu, m_FloorWall);
  }
  // Sets the counters: work_cpu_us, floor_cpu_us, work_wall_us, floor_wall_us and ratio.
  void Report(benchmark::State& state) {
    if (m_WorkCpu.empty() || m_FloorCpu.empty()) return;
    const double workCpu = Median(m_WorkCpu), floorCpu = Median(m_FloorCpu);
    state.counters["work_cpu_us"] = workCpu;
    state.counters["floor_cpu_us"] = floorCpu;
    state.counters["work_wall_us"] = Median(m_WorkWall);
    state.counters["floor_wall_us"] = Median(m_FloorWall);
    state.counters["ratio"] = workCpu / floorCpu;
  }

  // A second floor for the same work: <name>_floor_cpu_us and ratio_to_<name>.
  void ReportAs(benchmark::State& state, const std::string& name) {
    if (m_WorkCpu.empty() || m_FloorCpu.empty()) return;
    const double floorCpu = Median(m_FloorCpu);
    state.counters[name + "_floor_cpu_us"] = floorCpu;
    state.counters["ratio_to_" + name] = Median(m_WorkCpu) / floorCpu;
  }

 private:
  static double ThreadCpuMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
  }
  template <typename Part>
  static void Time(Part& part, std::vector<double>& cpu, std::vector<double>& wall) {
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuMicroseconds();
    part();
    cpu.push_back(ThreadCpuMicroseconds() - cpuStart);
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallStart).count());
  }
  static double Median(std::vector<double> samples) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
  }

  std::vector<double> m_WorkCpu, m_WorkWall, m_FloorCpu, m_FloorWall;
};
