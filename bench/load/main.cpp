// The load driver of the benchmarks: one measured row per run, or the report of a results file.
//   talvanne-load row --system recorder|pipeline --encoder passthrough|lame|oggenc|file --calls N
//                     --seconds S [--warmup W] [--full-speed] [--cpus LIST] [--driver-cpus LIST] --workdir DIR
//                     [--program FILE --encoder-path DIR] [--bus-pid PID] [--watch K] [--budget S]
//                     [--wrap "COMMAND ARGS"]   (runs the recorder under COMMAND, e.g. a profiler)
//   talvanne-load report RESULTS
// --cpus is the measured processes' set ("all", the default, is the set this driver was started on, never
// more); --driver-cpus moves the driver itself to a part of that set, after taking it.
// A row prints one line of figures ("row\tkey=value..."); the report prints the Markdown tables.

#include "child_process.h"
#include "row.h"

#include <QCoreApplication>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int usage(const std::string& why) {
  std::cerr << "talvanne-load: " << why << "\n"
            << "usage: talvanne-load row --system recorder|pipeline --encoder NAME --calls N --seconds S\n"
               "                         --workdir DIR [--program FILE --encoder-path DIR] [--full-speed]\n"
               "                         [--cpus LIST] [--driver-cpus LIST] [--warmup S] [--bus-pid PID] [--watch K] [--budget S]\n"
               "                         [--wrap \"COMMAND ARGS\"]\n"
               "       talvanne-load report RESULTS\n";
  return 2;
}

bool parseRow(int argc, char** argv, RowOptions& options, std::string& why) {
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--full-speed") {
      options.fullSpeed = true;
      continue;
    }
    if (i + 1 >= argc) {
      why = "missing value after " + flag;
      return false;
    }
    const std::string value = argv[++i];
    try {
      if (flag == "--system") options.system = value;
      else if (flag == "--encoder") options.encoder = value;
      else if (flag == "--calls") options.calls = std::stoi(value);
      else if (flag == "--seconds") options.seconds = std::stod(value);
      else if (flag == "--warmup") options.warmup = std::stod(value);
      else if (flag == "--cpus") options.cpus = value;
      else if (flag == "--driver-cpus") options.driverCpus = value;
      else if (flag == "--program") options.program = value;
      else if (flag == "--workdir") options.workdir = value;
      else if (flag == "--encoder-path") options.encoderPath = value;
      else if (flag == "--bus-pid") options.busPid = std::stoi(value);
      else if (flag == "--watch") options.watchedSides = std::stoi(value);
      else if (flag == "--budget") options.budgetSeconds = std::stod(value);
      else if (flag == "--wrap") {
        std::istringstream words(value);
        for (std::string word; words >> word;) options.wrapper.push_back(word);
      }
      else {
        why = "unknown option " + flag;
        return false;
      }
    } catch (const std::exception&) {
      why = "bad value for " + flag + ": " + value;
      return false;
    }
  }
  if (options.system != "recorder" && options.system != "pipeline") why = "--system is recorder or pipeline";
  else if (options.calls < 1) why = "--calls must be at least 1";
  else if (options.seconds <= options.warmup) why = "--seconds must exceed --warmup";
  else if (options.workdir.empty()) why = "--workdir is needed";
  else if (options.system == "recorder" && (options.program.empty() || options.encoderPath.empty()))
    why = "a recorder row needs --program and --encoder-path";
  else if (options.system == "pipeline" && options.encoder != "lame" && options.encoder != "oggenc" &&
           options.encoder != "file")
    why = "a pipeline's --encoder is lame, oggenc or file";
  else if (options.system == "recorder" && options.encoder != "lame" && options.encoder != "oggenc" &&
           options.encoder != "passthrough")
    why = "a recorder's --encoder is passthrough, lame or oggenc";
  return why.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  const std::string command = argv[1];
  if (command == "report") {
    if (argc < 3) return usage("report needs a results file");
    return printReport(argv[2]);
  }
  if (command != "row") return usage("unknown command " + command);
  RowOptions options;
  std::string why;
  if (!parseRow(argc, argv, options, why)) return usage(why);
  givenCpus();  // taken before the driver moves, so that "all" stays the caller's set
  if (!options.driverCpus.empty() && !pinThisProcess(options.driverCpus))
    return usage("--driver-cpus " + options.driverCpus + " is not a part of the processors given (" + givenCpusText() + ")");
  QCoreApplication app(argc, argv);
  if (options.system == "recorder")
    runRecorderRow(options);
  else
    runPipelineRow(options);
  return app.exec();
}
