// quillon_accuracy [--seeds 1-200] [--frame-rate 30] [--scene random] [--jobs 2] [--out accuracy]
//                  [--pictures]
//
// Runs the accuracy study over the seeds without a window and prints its summary. The per-seed
// table goes to <out>/seeds-<first>-<last>.csv; the detection images of each worker's last seed
// stay in <out>/worker-<n>. Seeds are shared among --jobs worker processes (the viewer's code
// runs on process-wide globals, one seed at a time per process). --pictures also leaves, per seed,
// what the screen shows at detection and 30 s later as PPM files in the worker's folder.
#include "processing/FrameProcessor.h"
#include "sources/Sources.h"
#include "study/AccuracyStudy.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Arguments {
  uint32_t firstSeed = 1, lastSeed = 200;
  StudyOptions options;
  int jobs = 2;
  std::string out = "accuracy";
};

bool ParseRange(const std::string& text, uint32_t* first, uint32_t* last) {
  unsigned long a = 0, b = 0;
  char dash = 0, extra = 0;
  const int fields = sscanf(text.c_str(), "%lu%c%lu%c", &a, &dash, &b, &extra);
  if (fields == 1) b = a;
  else if (fields != 3 || dash != '-') return false;
  if (a > b || b > 0xFFFFFFFFul) return false;
  *first = static_cast<uint32_t>(a);
  *last = static_cast<uint32_t>(b);
  return true;
}

bool ParseArguments(int argc, char** argv, Arguments* arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--pictures") {
      arguments->options.pictures = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--seeds") {
      if (!ParseRange(value, &arguments->firstSeed, &arguments->lastSeed)) return false;
    } else if (name == "--frame-rate") {
      arguments->options.framesPerSecond = std::atoi(value.c_str());
      if (arguments->options.framesPerSecond < 1 || arguments->options.framesPerSecond > 1000) return false;
    } else if (name == "--scene") {
      if (value != "random" && value != "classic" && value != "screen") return false;
      arguments->options.scene = value;
      // A screen's marks are measured up to 3 s: its goals are detection's.
      if (value == "screen") arguments->options.lastSeconds = 3.0;
    } else if (name == "--jobs") {
      arguments->jobs = std::atoi(value.c_str());
      if (arguments->jobs < 1 || arguments->jobs > 64) return false;
    } else if (name == "--out") {
      arguments->out = value;
    } else {
      return false;
    }
  }
  return true;
}

// A result sent from a worker: its CSV line, read back field by field.
bool ParseResult(const std::string& line, SeedResult* r) {
  std::vector<std::string> f;
  std::stringstream text(line);
  for (std::string field; std::getline(text, field, ',');) f.push_back(field);
  if (f.size() != 15 + 2 * kMarkTimes && f.size() != 19 + 2 * kMarkTimes) return false;
  r->seed = static_cast<uint32_t>(std::stoul(f[0]));
  r->kind = f[1];
  r->tags = f[2];
  r->vessels = std::stoi(f[3]);
  r->found = f[4] == "1";
  r->regions = std::stoi(f[5]);
  r->clusterRow = std::stoi(f[6]);
  r->clusterColumn = std::stoi(f[7]);
  r->rightVessel = std::stoi(f[8]);
  r->right = f[9] == "1";
  r->centreError = std::stod(f[10]);
  r->centreErrorMean = std::stod(f[11]);
  r->nearestError = std::stod(f[12]);
  r->falseClusters = std::stoi(f[13]);
  r->trackedVessel = std::stoi(f[14]);
  for (int k = 0; k < kMarkTimes; ++k) {
    r->markError[k] = std::stod(f[15 + 2 * k]);
    r->markInLumen[k] = f[16 + 2 * k] == "1";
  }
  if (f.size() == 19 + 2 * kMarkTimes) {
    const size_t at = 15 + 2 * kMarkTimes;
    r->asked = f[at];
    r->kindsJudged = std::stoi(f[at + 1]);
    r->kindsRight = std::stoi(f[at + 2]);
    r->furnitureMark = f[at + 3] == "1";
  }
  return true;
}

// A worker: its share of the seeds, one CSV line each into the pipe.
[[noreturn]] void Work(const Arguments& arguments, int worker, int output) {
  const std::string folder = "worker-" + std::to_string(worker);
  mkdir(folder.c_str(), 0777);
  if (chdir(folder.c_str()) != 0) _exit(2);
  uint64_t index = 0;
  for (uint64_t seed = arguments.firstSeed; seed <= arguments.lastSeed; ++seed, ++index) {
    if (static_cast<int>(index % arguments.jobs) != worker) continue;
    const std::string line = CsvLine(RunSeed(static_cast<uint32_t>(seed), arguments.options)) + "\n";
    if (write(output, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  }
  close(output);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  MakeViewerObjects();  // in the folder it was started in, as the viewer's
  SetControlCreator(CreateConfiguredSourceControl);
  Arguments arguments;
  if (!ParseArguments(argc, argv, &arguments)) {
    std::cerr << "usage: quillon_accuracy [--seeds 1-200] [--frame-rate 30] [--scene random|classic|screen] [--jobs 2] "
                 "[--out accuracy] [--pictures]"
              << std::endl;
    return 2;
  }
  mkdir(arguments.out.c_str(), 0777);
  if (chdir(arguments.out.c_str()) != 0) {
    std::cerr << "Cannot use the folder " << arguments.out << std::endl;
    return 1;
  }
  const uint64_t seeds = static_cast<uint64_t>(arguments.lastSeed) - arguments.firstSeed + 1;
  const int jobs = static_cast<int>(std::min<uint64_t>(seeds, arguments.jobs));
  std::cout << "Accuracy study: seeds " << arguments.firstSeed << "-" << arguments.lastSeed << ", "
            << arguments.options.scene << " scenes, " << arguments.options.framesPerSecond << " frames/s, " << jobs
            << (jobs == 1 ? " worker" : " workers") << std::endl;

  const auto start = std::chrono::steady_clock::now();
  std::vector<FILE*> pipes;
  std::vector<pid_t> workers;
  std::cout.flush();
  for (int worker = 0; worker < jobs; ++worker) {
    int ends[2];
    if (pipe(ends) != 0) return 1;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      for (FILE* other : pipes) fclose(other);
      close(ends[0]);
      Work(arguments, worker, ends[1]);
    }
    close(ends[1]);
    pipes.push_back(fdopen(ends[0], "r"));
    workers.push_back(pid);
  }

  // Results in seed order: worker w delivers the seeds w, w + jobs, ... of the range.
  std::vector<SeedResult> results;
  const bool terminal = isatty(STDERR_FILENO);
  bool failed = false;
  for (uint64_t index = 0; index < seeds && !failed; ++index) {
    char line[1024];
    SeedResult result;
    if (!fgets(line, sizeof line, pipes[index % jobs]) || !ParseResult(std::string(line, strcspn(line, "\n")), &result)) {
      failed = true;
      break;
    }
    results.push_back(result);
    if (terminal) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      fprintf(stderr, "\rseed %u: %zu of %llu done, %.0f s", result.seed, results.size(),
              static_cast<unsigned long long>(seeds), seconds);
    }
  }
  if (terminal) fprintf(stderr, "\n");
  for (FILE* file : pipes) fclose(file);
  for (pid_t pid : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  if (failed) {
    std::cerr << "A worker of the study failed after " << results.size() << " seeds" << std::endl;
    return 1;
  }

  const std::string table = "seeds-" + std::to_string(arguments.firstSeed) + "-" + std::to_string(arguments.lastSeed) + ".csv";
  std::ofstream csv(table);
  csv << (arguments.options.scene == "screen" ? ScreenCsvHeader() : CsvHeader()) << "\n";
  for (const SeedResult& result : results) csv << CsvLine(result) << "\n";
  csv.close();
  if (!csv) {
    std::cerr << "Cannot write " << arguments.out << "/" << table << std::endl;
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << Summary(results);
  std::cout << "Per-seed table: " << arguments.out << "/" << table << std::endl;
  std::cout << "Study time: " << static_cast<long>(seconds + 0.5) << " s" << std::endl;
  return 0;
}
