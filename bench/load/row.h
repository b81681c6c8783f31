#pragma once
// One measured row: its options, and the line of figures it prints.

#include <QString>

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct RowOptions {
  std::string system = "recorder";  // recorder | pipeline
  std::string encoder = "passthrough";  // passthrough | lame | oggenc | file (pipeline only)
  int calls = 1;
  double seconds = 20, warmup = 2;
  bool fullSpeed = false;
  std::string cpus = "all";  // processors of the measured processes
  std::string driverCpus;    // processors of the driver itself; empty: where it was started
  std::string program;       // the recorder's executable, copied into the work directory
  std::string workdir;       // an empty directory of the row's own
  std::string encoderPath;   // directory put first on the recorder's PATH
  pid_t busPid = 0;          // the bus daemon, to read its CPU time too
  int watchedSides = 20;     // sides whose file is polled for latency
  double budgetSeconds = 120;
  std::vector<std::string> wrapper;  // a command put before the recorder, e.g. a profiler
};

// key=value fields separated by tabs, in the order added, after the word "row".
class ResultLine {
 public:
  void add(const std::string& key, const std::string& value);
  void add(const std::string& key, double value, int decimals = 1);
  void add(const std::string& key, long long value);
  void add(const std::string& key, int value) { add(key, static_cast<long long>(value)); }
  std::string text() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Runs the row in the running QCoreApplication, prints its line on standard output and quits the loop.
void runRecorderRow(const RowOptions& options);
void runPipelineRow(const RowOptions& options);

// The Markdown tables of the lines in a results file.
int printReport(const std::string& resultsPath);
