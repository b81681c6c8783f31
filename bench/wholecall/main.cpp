// The whole call in one file, per hour of call: two sides of a call of some minutes (a tone under noise
// on each, so that the encoders have real work) are made with the mode's real encoder, then the whole
// call is made from them as the library makes it, pinned to one core. Printed: the wall time, the CPU
// time of the decoders and the encoder (children) and of the mixing (this process), per hour of call and
// as a share of the call's length.
//   bench_wholecall [--quick]

#include "library/whole_call.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

namespace {
constexpr int kRate = 16000;

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// A side of the call: a tone under noise, raw 16 kHz mono, encoded by the mode's encoder into `file`.
bool MakeSide(const QString& extension, const QString& file, double hz, int seconds, unsigned seed) {
  QProcess encoder;
  if (extension == QLatin1String("mp3"))
    encoder.start(QStringLiteral("lame"), {"--quiet", "-r", "-s", "16", "--bitwidth", "16", "-m", "m", "-h", "-", file});
  else
    encoder.start(QStringLiteral("oggenc"), {"--quiet", "-r", "-C", "1", "-R", "16000", "-q10", "-o", file, "-"});
  if (!encoder.waitForStarted()) return false;
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 1500.0);
  std::vector<std::int16_t> block(kRate);
  for (int s = 0; s < seconds; ++s) {
    for (int k = 0; k < kRate; ++k)
      block[k] = std::int16_t(std::clamp(8000.0 * std::sin(2 * M_PI * hz * (double(s) + double(k) / kRate)) + noise(random), -32768.0, 32767.0));
    encoder.write(reinterpret_cast<const char*>(block.data()), qint64(block.size() * 2));
    encoder.waitForBytesWritten(-1);
  }
  encoder.closeWriteChannel();
  return encoder.waitForFinished(-1) && encoder.exitCode() == 0;
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool quick = app.arguments().contains(QStringLiteral("--quick"));
  const int seconds = quick ? 120 : 600;
  // One core for the whole of it, children included: the figure is the cost on one core. The first of the
  // processors this run was given, never one outside them.
  cpu_set_t given, one;
  CPU_ZERO(&one);
  if (sched_getaffinity(0, sizeof given, &given) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &given)) {
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        std::printf("on processor %d, the first of those given\n", cpu);
        break;
      }

  QTemporaryDir directory;
  for (const QString& extension : {QStringLiteral("ogg"), QStringLiteral("mp3")}) {
    WholeCallJob job;
    job.micFile = directory.filePath(QStringLiteral("bench-mic.") + extension);
    job.recFile = directory.filePath(QStringLiteral("bench-rec.") + extension);
    job.micFirstBytesMs = 0;
    job.recFirstBytesMs = 250;
    job.extension = extension;
    job.lengthMs = seconds * 1000LL;
    job.outputFile = directory.filePath(QStringLiteral("bench-call.") + extension);
    if (!MakeSide(extension, job.micFile, 440, seconds, 1) || !MakeSide(extension, job.recFile, 1000, seconds, 2)) {
      std::printf("whole call %s: the sides could not be made\n", qPrintable(extension));
      continue;
    }
    const double childrenBefore = CpuSeconds(RUSAGE_CHILDREN);
    const double selfBefore = CpuSeconds(RUSAGE_SELF);
    const auto wallStart = std::chrono::steady_clock::now();
    std::atomic<bool> cancel{false};
    const QString error = MakeWholeCall(job, {}, cancel);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double children = CpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    const double self = CpuSeconds(RUSAGE_SELF) - selfBefore;
    if (!error.isEmpty()) {
      std::printf("whole call %s: failed: %s\n", qPrintable(extension), qPrintable(error));
      continue;
    }
    const double perHour = 3600.0 / seconds;
    std::printf("whole call %s  %3d min call  wall %6.1f s/h of call (%5.2f %%)  CPU: decoders+encoder %6.1f s/h, "
                "mixing %5.2f s/h, total %5.2f %% of the call's length\n",
                qPrintable(extension), seconds / 60, wall * perHour, 100.0 * wall / seconds, children * perHour,
                self * perHour, 100.0 * (children + self) / seconds);
    QFile::remove(job.outputFile);
  }
  return 0;
}
