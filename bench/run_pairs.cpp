// run_pairs: times whole processes, taken in turn, so that a comparison
// holds while the machine's speed drifts.
//
//   run_pairs RUNS 'COMMAND A' 'COMMAND B' ['COMMAND C' ...]
//
// Each command is one string of words split at spaces (no shell, no
// quoting). After a few warm-up rounds, every round runs each command once,
// in the order given, with standard input, output and error on /dev/null.
// A run's wall time is taken from just before the process is started to
// just after it is reaped; its processor time is the kernel's accounting of
// the finished child. For every command the median, the lowest and the
// highest wall time are printed, and for every command after the first its
// time against the first: the ratio of the medians, and the median, 10th
// and 90th percentile of the ratios taken round by round. A command that
// does not exit 0 every time is named, and the exit status is then 1: a
// failing command times its error path, not its work.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kWarmupRounds = 3;

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
  int status = 0;
};

std::vector<std::string> words_of(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// Runs the command once; false when it cannot be started.
bool run_once(const std::vector<std::string>& words, Run& run) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const double start = now_ms();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  rusage usage{};
  int status = 0;
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  run.wall_ms = now_ms() - start;
  run.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  run.status = status;
  return true;
}

// The value at fraction q of the sorted values (0.5: the median).
double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS 'COMMAND A' ['COMMAND B' ...]\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  if (runs < 1) {
    std::fprintf(stderr, "RUNS must be a positive number\n");
    return 2;
  }
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> commands;
  for (int i = 2; i < argc; ++i) {
    names.emplace_back(argv[i]);
    commands.push_back(words_of(argv[i]));
    if (commands.back().empty()) {
      std::fprintf(stderr, "an empty command\n");
      return 2;
    }
  }

  std::vector<std::vector<Run>> results(commands.size());
  for (int round = -kWarmupRounds; round < runs; ++round) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      Run run;
      if (!run_once(commands[c], run)) {
        std::fprintf(stderr, "cannot run: %s\n", names[c].c_str());
        return 1;
      }
      if (round >= 0) results[c].push_back(run);
    }
  }

  std::printf("%d runs of each, in turn, after %d warm-up rounds; times in ms\n\n", runs, kWarmupRounds);
  std::printf(
      "| %-40s | wall median | wall min-max  | cpu median | exit | vs first: medians | by round (p10-p90) "
      "|\n",
      "command");
  std::printf(
      "|%s|------------:|--------------:|-----------:|-----:|------------------:|-------------------:|\n",
      std::string(42, '-').c_str());
  std::vector<std::string> failed;
  std::vector<double> first_wall;
  for (const Run& r : results[0]) first_wall.push_back(r.wall_ms);
  const double first_median = quantile(first_wall, 0.5);
  for (std::size_t c = 0; c < commands.size(); ++c) {
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> ratios;
    for (std::size_t r = 0; r < results[c].size(); ++r) {
      wall.push_back(results[c][r].wall_ms);
      cpu.push_back(results[c][r].cpu_ms);
      ratios.push_back(results[c][r].wall_ms / first_wall[r]);
    }
    int code = 0;
    for (const Run& r : results[c]) {
      if (r.status != 0) code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    }
    if (code != 0) failed.push_back(names[c]);
    std::printf("| %-40s | %11.3f | %5.3f-%-7.3f | %10.3f | %4d |", names[c].c_str(), quantile(wall, 0.5),
                quantile(wall, 0.0), quantile(wall, 1.0), quantile(cpu, 0.5), code);
    if (c == 0) {
      std::printf(" %17s | %18s |\n", "", "");
    } else {
      std::printf(" %17.3f | %5.3f (%4.2f-%4.2f) |\n", quantile(wall, 0.5) / first_median,
                  quantile(ratios, 0.5), quantile(ratios, 0.1), quantile(ratios, 0.9));
    }
  }
  for (const std::string& name : failed) std::fprintf(stderr, "did not always exit 0: %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}
