// The report: Markdown tables of the row lines of one run, the machine they ran on, and the targets.

#include "child_process.h"
#include "row.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Fields = std::map<std::string, std::string>;

// Other lines in the file are skipped, so the rows may stand among other output. A file that
// cannot be opened gives no rows.
std::vector<Fields> readRows(const std::string& path) {
  std::vector<Fields> rows;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("row\t", 0) != 0) continue;
    Fields fields;
    std::istringstream parts(line.substr(4));
    for (std::string part; std::getline(parts, part, '\t');) {
      // The split is at the first '=', so a value may hold more of them. "cpus=0,1" becomes the
      // key "cpus" with "0,1"; a part without '=' is dropped, and a key given twice keeps its last
      // value.
      const auto equals = part.find('=');
      if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// An absent, empty or unreadable figure comes back as no value, not as 0, so that a figure nobody
// measured shows as a dash and is not taken for a real zero. The calculations below pass this on.
std::optional<double> number(const Fields& row, const std::string& key) {
  const auto found = row.find(key);
  if (found == row.end() || found->second.empty()) return std::nullopt;
  try {
    return std::stod(found->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing key reads as an empty string, so comparing it with a wanted value simply fails.
std::string text(const Fields& row, const std::string& key) {
  const auto found = row.find(key);
  return found == row.end() ? std::string() : found->second;
}

std::string fixed(std::optional<double> value, int decimals, const std::string& unit = "") {
  // The dash stands without the unit, so a missing figure reads "–" and not "– ms".
  if (!value) return "–";
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", decimals, *value);
  return out + unit;
}

bool ok(const Fields& row) { return text(row, "status") == "ok"; }

// Gives p50, p99 and maximum, as in "0.4 / 1.2 / 3.0 ms", followed by the count of blocks that did
// not arrive if there were some. A percentile missing from the row shows as a dash in its place.
std::string latencyText(const Fields& row) {
  if (!number(row, "lat_n")) return "no watched block reached its file";
  std::string out = fixed(number(row, "lat_p50_ms"), 1) + " / " + fixed(number(row, "lat_p99_ms"), 1) + " / " +
                    fixed(number(row, "lat_max_ms"), 1) + " ms";
  if (const auto missing = number(row, "lat_unmatched"); missing && *missing > 0)
    out += " (" + fixed(missing, 0) + " watched blocks never arrived)";
  return out;
}
// A row without the key counts as 0 calls, which the callers that divide by it have to bear in
// mind.
int calls(const Fields& row) { return static_cast<int>(number(row, "calls").value_or(0)); }
// The processors "all" stood for in a row (a row written before it said so: those of this report).
std::string allOf(const Fields& row) {
  const auto list = text(row, "cpu_list");
  return list.empty() ? givenCpusText() : list;
}

std::string cpusLabel(const Fields& row) {
  const auto cpus = text(row, "cpus");
  return cpus == "all" ? "all given (" + allOf(row) + ")" : cpus;
}

// CPU milliseconds per recording and minute of audio, over the measuring window.
std::optional<double> perRecordingMinute(const Fields& row, const std::string& key) {
  const auto ms = number(row, key), window = number(row, "window_s");
  if (!ms || !window || *window <= 0) return std::nullopt;
  // For example, 1200 ms of CPU over a 30 s window with 10 recordings is 120 ms each, and 120 /
  // 0.5 minutes gives 240 ms.
  return *ms / calls(row) / (*window / 60.0);
}

// For figures that are already a rate or a total, such as wake-ups a second; unlike
// perRecordingMinute it does not divide by the window.
std::optional<double> perRecording(const Fields& row, const std::string& key) {
  const auto value = number(row, key);
  if (!value || calls(row) <= 0) return std::nullopt;
  return *value / calls(row);
}

std::optional<double> percentOfCore(const Fields& row, const std::string& key) {
  const auto ms = number(row, key), window = number(row, "window_s");
  if (!ms || !window || *window <= 0) return std::nullopt;
  // 600 ms of CPU in a 30 s window is 600 / 30000, or 2 %. The base is one core, so work spread
  // over several cores can exceed 100 %.
  return *ms / (*window * 1000.0) * 100.0;
}

std::optional<double> rssPerRecording(const Fields& row) {
  const auto rss = number(row, "rss_kb"), base = number(row, "rss_base_kb");
  if (!rss || !base) return std::nullopt;
  // The base is subtracted first, so that the recorder's own fixed memory is not shared out among
  // the recordings: 60000 KB against a base of 50000 KB with 100 calls gives 100 KB each.
  return (*rss - *base) / calls(row);
}

// Each default is a failing value (1 lost, or a latency of 1e9 ms), so a row that lacks one of
// these figures is not counted as held.
bool held(const Fields& row) {
  return ok(row) && number(row, "bytes_lost").value_or(1) == 0 && number(row, "files_wrong").value_or(1) == 0 &&
         number(row, "files_missing").value_or(1) == 0 && number(row, "lat_unmatched").value_or(1) == 0 &&
         number(row, "lat_max_ms").value_or(1e9) < 1000;
}

// "all the cores given (2-5)" or "cores 4,5".
std::string coresText(const Fields& row) {
  const auto cpus = text(row, "cpus");
  if (cpus == "all") return "all the cores given (" + allOf(row) + ")";
  return "cores " + cpus;
}

// Gives the first row that matches, in the order of the file, or null. "pinned" stands for any
// processor list other than "all"; other values must equal the row's text exactly. The pointer
// goes into `rows`, which therefore has to outlive it and stay unchanged.
const Fields* find(const std::vector<Fields>& rows, const std::string& system, const std::string& encoder,
                   const std::string& pace, int n, const std::string& cpus) {
  for (const auto& row : rows)
    if (text(row, "system") == system && text(row, "encoder") == encoder && text(row, "pace") == pace &&
        calls(row) == n && (cpus == "pinned" ? text(row, "cpus") != "all" : text(row, "cpus") == cpus))
      return &row;
  return nullptr;
}

// Times its threads were woken per 20 ms block of one side (50 blocks a second per side).
std::optional<double> wakeupsPerBlock(const Fields& row) {
  const auto perSecond = number(row, "self_wakeups_per_s");
  if (!ok(row) || !perSecond || calls(row) <= 0) return std::nullopt;
  // With 10 calls there are 10 * 2 * 50 = 1000 blocks a second, so 500 wake-ups a second make 0.5
  // per block. A value below 1 means that several blocks were handled in one wake-up.
  return *perSecond / (calls(row) * 2 * 50.0);
}

// The range of wake-ups per block over the real-encoder rows of one system, as "a–b".
std::string wakeupRange(const std::vector<Fields>& rows, const std::string& system) {
  // Both ends start empty and the first usable row sets them, since value_or falls back to that
  // row's own figure. Rows that did not complete give no figure and so do not widen the range; a
  // single usable row gives the same number twice.
  std::optional<double> least, most;
  for (const auto& row : rows) {
    const std::string encoder = text(row, "encoder");
    if (text(row, "system") != system || text(row, "pace") != "realtime" || (encoder != "lame" && encoder != "oggenc"))
      continue;
    if (const auto perBlock = wakeupsPerBlock(row)) {
      least = std::min(least.value_or(*perBlock), *perBlock);
      most = std::max(most.value_or(*perBlock), *perBlock);
    }
  }
  return least ? fixed(least, 2) + "–" + fixed(most, 2) : std::string("–");
}

// Just the two wake-up ranges come from the rows. The explanation around them is fixed text, so a
// change in how the recorder reads, writes or refreshes has to be carried over here by hand.
void writeWhereTheCostsDiffer(std::ostream& out, const std::vector<Fields>& rows) {
  out << "\nWhere the two differ: per 20 ms block of one side the recorder's threads were woken "
      << wakeupRange(rows, "recorder") << " times, socat's " << wakeupRange(rows, "pipeline")
      << ". socat reads each block as it comes and writes it into the encoder's input, so that its encoder "
         "too is woken once per block. The recorder reads a connection once it holds 40 ms of audio (two "
         "blocks) and writes that into the encoder's input at once, while the engine holds nothing of that "
         "stream; the engine's thread is woken by the encoder's output and writes the file. The window "
         "refreshes every 100 ms while a recording runs (the running times, the sizes and the meters) "
         "whatever the number of recordings, which is why the ratio falls as recordings are added; the last "
         "column leaves out what the recorder costs attached with no call. Where the instructions go: "
         "`./bench/profile.sh 1 20 oggenc` (callgrind).\n";
}

// The thread's name is the prefix of its keys: "engine" reads engine_ms, engine_wakeups_per_s and
// engine_wait_ms. With "window" this gives window_ms, the CPU time of the window's thread, which
// is not the same as window_s, the length of the measuring window that percentOfCore divides by.
std::string perSecondOfThread(const Fields& row, const std::string& thread) {
  return fixed(percentOfCore(row, thread + "_ms"), 1, " %") + ", " + fixed(number(row, thread + "_wakeups_per_s"), 0) +
         "/s, " + fixed(percentOfCore(row, thread + "_wait_ms"), 1, " %");
}

// Per thread of the recorder: its share of a core, its wake-ups, and the time it spent ready but waiting
// for a CPU (as a share of the time), with the encoders' waiting beside it.
void writeWhereTheTimeGoes(std::ostream& out, const std::vector<Fields>& rows) {
  out << "\n### Where the recorder's time goes, per thread\n\n"
         "Over the steady window of each recorder row at real time: per thread its CPU (% of one core), its "
         "wake-ups a second, and the time it was ready to run but waited for a CPU (% of the time). The window's "
         "thread reads the sockets and, while the engine holds nothing of a stream, writes the encoder's input "
         "itself; the audio engine's thread (`talvanne-audio`) reads the encoders' output and writes the files, "
         "and takes over the input a pipe could not take at once; the other threads are Qt's (the bus "
         "connection's). Latency is the socket taking a block's last byte until the file holds it.\n\n"
         "| encoder | N | CPUs | window thread: CPU, wake-ups, waiting | audio engine thread | other threads |"
         " encoders' waiting, per encoder | latency p50 / p99 / max |\n|---|---|---|---|---|---|---|---|\n";
  for (const auto& row : rows) {
    // A row without window_ms holds no figures per thread, so it is left out instead of being
    // shown as a line of dashes.
    if (text(row, "system") != "recorder" || text(row, "pace") != "realtime" || !ok(row) || !number(row, "window_ms"))
      continue;
    const auto encoders = number(row, "encoders");
    const auto encodersWaiting = percentOfCore(row, "enc_wait_ms");
    std::optional<double> perEncoder;
    // The waiting is summed over the encoders, so it is divided by their number: 300 ms in a 30 s
    // window is 1 %, and with 20 encoders 0.05 % each.
    if (encoders && *encoders > 0 && encodersWaiting) perEncoder = *encodersWaiting / *encoders;
    out << "| " << text(row, "encoder") << " | " << calls(row) << " | " << cpusLabel(row) << " | "
        << perSecondOfThread(row, "window") << " | " << perSecondOfThread(row, "engine") << " | "
        << perSecondOfThread(row, "others") << " | " << fixed(perEncoder, 2, " %") << " | "
        << (text(row, "encoder") == "passthrough" ? latencyText(row) : "– (encoded files)") << " |\n";
  }
}

}  // namespace

// All rows are read first, because the tables compare rows with each other and each section goes
// over the whole list again. The real-encoder table has to come before the aims, as it fills the
// ratios that they are judged by.
int printReport(const std::string& resultsPath) {
  const auto rows = readRows(resultsPath);
  std::ostream& out = std::cout;
  out << "## The recorder under load (talvanne-load)\n\n"
      << "The real recorder (`talvanne`, offscreen) driven by `bench/load` acting as the call client on a "
         "private bus; PCM over 127.0.0.1 in 20 ms blocks (640 bytes) per side, two sides per recording. "
         "CPU is scheduler run time over the steady window after the warm-up; latency is from the socket "
         "taking a block's last byte until the file holds it (file size polled every 1 ms).\n\n";

  out << "### Recordings at real time, passthrough encoder (`lame` on PATH runs `cat`)\n\n"
      << "| N | CPUs | recorder CPU per recording-minute | recorder CPU (% of one core) | RSS per recording |"
         " threads | descriptors | latency p50 / p99 / max | bytes lost | bus daemon (% core) | client commands/s |"
         " held |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  // These stay 0 when no row held. Each takes the greatest N that held by itself, whether or not a
  // smaller N failed.
  int largestHeldAll = 0, largestHeldPinned = 0;
  for (const auto& row : rows) {
    if (text(row, "system") != "recorder" || text(row, "encoder") != "passthrough" || text(row, "pace") != "realtime")
      continue;
    // N and the processors are printed before the status is looked at, so a run that failed still
    // shows which one it was.
    out << "| " << calls(row) << " | " << cpusLabel(row) << " | ";
    if (!ok(row)) {
      // The message takes the third cell, and the remaining pipes add empty cells up to the
      // table's twelve columns. A new column needs one more pipe here.
      out << "did not complete: " << text(row, "status") << " ||||||||||\n";
      continue;
    }
    out << fixed(perRecordingMinute(row, "self_ms"), 1, " ms") << " | " << fixed(percentOfCore(row, "self_ms"), 1, " %")
        << " | " << fixed(rssPerRecording(row), 0, " KB") << " | " << text(row, "threads") << " | "
        << text(row, "fds") << " | " << latencyText(row) << " | "
        << text(row, "bytes_lost") << (number(row, "files_wrong").value_or(0) > 0 ? " (files differ!)" : "")
        << " | " << fixed(percentOfCore(row, "bus_ms"), 1, " %") << " | " << fixed(number(row, "commands_per_s"), 0)
        << " | " << (held(row) ? "yes" : "no") << " |\n";
    if (held(row)) {
      // The reference picks which of the two maxima this row may raise, so that the pinned rows
      // and those on all processors are kept apart.
      int& largest = text(row, "cpus") == "all" ? largestHeldAll : largestHeldPinned;
      largest = std::max(largest, calls(row));
    }
  }
  out << "\nLargest N held at real time with nothing lost: " << largestHeldAll << " on all cores";
  if (largestHeldPinned > 0) out << ", " << largestHeldPinned << " pinned to 2 cores (recorder and encoders)";
  out << ". \"Held\": every byte in its file, byte for byte, and no block later than 1 s.\n\n";

  out << "### Start-up: N calls go into progress at once (passthrough encoder)\n\n"
      << "From the client's N `INPROGRESS` notifications until the window had started every recording (the last "
         "side redirected), and until every side's connection was made; latency of every watched block from the "
         "first, the start included.\n\n"
      << "| N | CPUs | all started | per recording | all connected | latency p99 / max, whole run |\n"
         "|---|---|---|---|---|---|\n";
  // Rows that did not complete are not filtered out here; what they lack shows as dashes.
  for (const auto& row : rows) {
    if (text(row, "system") != "recorder" || text(row, "encoder") != "passthrough" || text(row, "pace") != "realtime")
      continue;
    out << "| " << calls(row) << " | " << cpusLabel(row) << " | " << fixed(number(row, "start_ms"), 1, " ms") << " | "
        << fixed(perRecording(row, "start_ms"), 2, " ms") << " | " << fixed(number(row, "connected_ms"), 1, " ms") << " | "
        << fixed(number(row, "whole_lat_p99_ms"), 1) << " / " << fixed(number(row, "whole_lat_max_ms"), 1) << " ms |\n";
  }
  out << "\n";

  out << "### Real encoders: recorder against encoders, and against a plain pipeline\n\n"
      << "Pipeline, per side: `socat -u TCP-LISTEN:<port>,bind=127.0.0.1 EXEC:\"lame -r -s 16 --bitwidth 16 -m m -h - "
         "out.mp3\"` or `EXEC:\"oggenc -r -R 16000 -C 1 -B 16 -q10 -o out.ogg -\"`. Same PCM, same N, same time.\n\n"
      << "| encoder | N | recorder CPU per rec-min | encoders' CPU per rec-min | recorder ÷ encoders |"
         " socat ÷ its encoders | ours total ÷ pipeline total, per recording |"
         " wake-ups per s and recording: recorder / socat | encoders' wake-ups per s and recording: ours / pipeline's |"
         " recorder ÷ socat | the same two ratios without the recorder's cost with no call |"
         "\n|---|---|---|---|---|---|---|---|---|---|---|\n";
  // Filled while the table below is written and read again under the aims. The processor list is
  // not part of the key, so when two rows share encoder and N, the later one's ratio stands.
  std::map<std::pair<std::string, int>, double> totalRatios, ownRatios;  // by encoder and N
  for (const auto& row : rows) {
    if (text(row, "system") != "recorder" || text(row, "pace") != "realtime") continue;
    const std::string encoder = text(row, "encoder");
    if (encoder != "lame" && encoder != "oggenc") continue;
    out << "| " << encoder << " | " << calls(row) << " | ";
    if (!ok(row)) {
      out << "did not complete: " << text(row, "status") << " |||||||||\n";
      continue;
    }
    const auto own = perRecordingMinute(row, "self_ms"), encoders = perRecordingMinute(row, "enc_ms");
    std::optional<double> share;
    // The recorder's own CPU as a percentage of its encoders': 30 ms against 1500 ms is 2 %.
    if (own && encoders && *encoders > 0) share = *own / *encoders * 100.0;
    out << fixed(own, 1, " ms") << " | " << fixed(encoders, 0, " ms") << " | " << fixed(share, 2, " %") << " | ";
    // The partner must have the same encoder, N and processor text, as a ratio between runs on
    // different processors would say little about the programs.
    const Fields* pipe = find(rows, "pipeline", encoder, "realtime", calls(row), text(row, "cpus"));
    if (!pipe || !ok(*pipe)) {
      // Five cells are already out, so the dash is the sixth and the message the seventh; the
      // pipes close it and the empty ones up to the eleventh. Leaving here also means that no
      // ratio is stored, and so no aim is printed from this row.
      out << "– | pipeline " << (pipe ? "did not complete: " + text(*pipe, "status") : "not run") << " |||||\n";
      continue;
    }
    const auto socat = perRecordingMinute(*pipe, "self_ms"), pipeEncoders = perRecordingMinute(*pipe, "enc_ms");
    std::optional<double> socatShare, ratio;
    if (socat && pipeEncoders && *pipeEncoders > 0) socatShare = *socat / *pipeEncoders * 100.0;
    // Compares the totals, encoders included: (30 + 1500) / (20 + 1500) prints as 1.007×. Since
    // the encoders dominate in such a case, a recorder that costs half as much again as socat
    // hardly moves it, which is why the ratio of the two alone follows further on.
    if (own && encoders && socat && pipeEncoders) ratio = (*own + *encoders) / (*socat + *pipeEncoders);
    out << fixed(socatShare, 2, " %") << " | " << fixed(ratio, 3, "×") << " | "
        << fixed(perRecording(row, "self_wakeups_per_s"), 0) << " / " << fixed(perRecording(*pipe, "self_wakeups_per_s"), 0)
        << " | " << fixed(perRecording(row, "enc_wakeups_per_s"), 0) << " / "
        << fixed(perRecording(*pipe, "enc_wakeups_per_s"), 0) << " | ";
    // Without encoders in it, 30 ms against 20 ms is 1.5×. A socat figure of 0 gives no ratio
    // instead of a division by zero.
    const auto ownAgainstSocat = own && socat && *socat > 0 ? std::optional(*own / *socat) : std::nullopt;
    if (ownAgainstSocat) ownRatios[{encoder, calls(row)}] = *ownAgainstSocat;
    if (ratio) totalRatios[{encoder, calls(row)}] = *ratio;
    out << fixed(ownAgainstSocat, 2, "×") << " | ";
    // Less what the recorder costs attached with no call (its refresh and the client's polling), shared
    // among the recordings: the part of its cost that the recordings themselves add.
    const auto idle = number(row, "idle_ms_per_s");
    if (idle && own && encoders && socat && pipeEncoders && *socat > 0) {
      // The idle cost is in ms per second, so 60 of them make a minute, and dividing by the calls
      // gives each recording's part. At 5 ms/s and 10 recordings that is 300 / 10 = 30 ms, so 50
      // ms of own cost leaves 20 ms.
      const double ownWithoutIdle = *own - *idle * 60.0 / calls(row);
      out << fixed((ownWithoutIdle + *encoders) / (*socat + *pipeEncoders), 3, "×") << ", "
          << fixed(ownWithoutIdle / *socat, 2, "×") << " |\n";
    } else {
      out << "– |\n";
    }
  }

  writeWhereTheCostsDiffer(out, rows);
  writeWhereTheTimeGoes(out, rows);

  out << "\n### Throughput of one side, as fast as the client can send (passthrough encoder)\n\n"
      << "| path | MB/s into the file | bytes | bytes lost |\n|---|---|---|---|\n";
  // Both paths carry one side, so N is 1, and they must have run on all the given processors. The
  // first matching row of each is used; a pinned run at full speed does not appear.
  const std::pair<const char*, const Fields*> throughputRows[] = {
      {"recorder (listener → engine → `cat` → file)", find(rows, "recorder", "passthrough", "max", 1, "all")},
      {"`socat -u TCP-LISTEN:<port>,bind=127.0.0.1 CREATE:out.raw`", find(rows, "pipeline", "file", "max", 1, "all")}};
  for (const auto& [label, row] : throughputRows) {
    out << "| " << label << " | ";
    if (!row) out << "not run |||\n";
    else if (!ok(*row)) out << "did not complete: " << text(*row, "status") << " |||\n";
    else
      out << fixed(number(*row, "mb_per_s"), 0) << " | " << text(*row, "bytes_sent") << " | " << text(*row, "bytes_lost")
          << " |\n";
  }

  // The same lookups as for the table above, so the aim is judged by the rows shown there.
  const Fields* fullSpeedOurs = find(rows, "recorder", "passthrough", "max", 1, "all");
  const Fields* fullSpeedSocat = find(rows, "pipeline", "file", "max", 1, "all");

  out << "\n### Aims\n\n";
  for (const std::string encoder : {"lame", "oggenc"})
    for (const auto& [n, limit] : {std::pair{1, 1.2}, std::pair{10, 1.0}, std::pair{50, 1.0}}) {
      // A combination that was not measured, or had no usable pipeline row, gets no line at all.
      // The comparison uses the unrounded ratio: 1.0004 against a limit of 1.0 prints as 1.000×
      // and is still missed.
      const auto found = totalRatios.find({encoder, n});
      if (found == totalRatios.end()) continue;
      out << "- Aim: Total CPU ≤ " << fixed(limit, 1, "×") << " the plain pipeline at " << n << " recording"
          << (n == 1 ? "" : "s") << " (" << encoder << "): " << fixed(found->second, 3, "×")
          << (found->second <= limit ? " — met" : " — missed") << ".\n";
    }
  {
    // The aim goes by the worse encoder: with 1.3 for one and 1.6 for the other, 1.6 is shown and
    // the aim is missed. If just one of them was measured, that one decides.
    std::optional<double> worstAtOne;
    for (const std::string encoder : {"lame", "oggenc"})
      if (const auto found = ownRatios.find({encoder, 1}); found != ownRatios.end())
        worstAtOne = std::max(worstAtOne.value_or(0), found->second);
    if (worstAtOne)
      out << "- Aim: The recorder alone ≤ 1.5× socat at one recording: worst " << fixed(worstAtOne, 2, "×")
          << (*worstAtOne <= 1.5 ? " — met" : " — missed") << ".\n";
  }
  {
    // Stays empty unless both runs completed with a speed. In that case this aim still gets its
    // line, as "not measured".
    std::optional<double> ratio;
    const auto ours = fullSpeedOurs && ok(*fullSpeedOurs) ? number(*fullSpeedOurs, "mb_per_s") : std::nullopt;
    const auto socat = fullSpeedSocat && ok(*fullSpeedSocat) ? number(*fullSpeedSocat, "mb_per_s") : std::nullopt;
    if (ours && socat && *socat > 0) ratio = *ours / *socat;
    out << "- Aim: One side at full speed ≥ 0.5× socat into a file: " << fixed(ratio, 3, "×")
        << (ratio ? (*ratio >= 0.5 ? " — met" : " — missed") : " — not measured") << ".\n";
  }
  // Rows that are absent or did not complete are passed over here, because the next loop reports
  // the failed ones. The figure comes from the whole run, so blocks delayed while 500 recordings
  // start count too, unlike lat_p99_ms below.
  for (const std::string cpus : {"pinned", "all"}) {
    const Fields* big = find(rows, "recorder", "passthrough", "realtime", 500, cpus);
    if (big && ok(*big)) {
      const auto whole = number(*big, "whole_lat_p99_ms");
      out << "- Aim: 500 recordings at real time on " << coresText(*big)
          << ", p99 latency over the whole run including its start: " << fixed(whole, 1, " ms")
          << (whole ? (*whole < 50 ? " — met" : " — missed") : "") << "; all started in "
          << fixed(number(*big, "start_ms"), 0, " ms") << ".\n";
    }
  }
  for (const std::string cpus : {"pinned", "all"}) {
    const Fields* big = find(rows, "recorder", "passthrough", "realtime", 500, cpus);
    if (!big) continue;
    out << "- Aim: 500 recordings at real time on " << coresText(*big) << ": ";
    if (!ok(*big)) {
      out << "did not complete (" << text(*big, "status") << ").\n";
      continue;
    }
    // Without a p99 the text from latencyText stands in its place and the aim counts as missed.
    // Lost bytes and memory are treated alike: a figure that is not there does not meet its
    // target.
    const auto p99 = number(*big, "lat_p99_ms");
    const auto rss = rssPerRecording(*big);
    out << "bytes lost " << text(*big, "bytes_lost") << " of " << text(*big, "bytes_sent") << (number(*big, "bytes_lost").value_or(1) == 0 ? " (met)" : " (missed)")
        << ", p99 latency " << (p99 ? fixed(p99, 1, " ms") : latencyText(*big))
        << (p99 && *p99 < 50 ? " (met)" : " (missed, target < 50 ms)")
        << ", memory " << fixed(rss, 0, " KB") << " per recording"
        << (rss && *rss < 200 ? " (met)" : " (missed, target < 200 KB)") << ".\n";
  }
  // Aims that were missed do not change the exit status; they are told in the text alone.
  return 0;
}
