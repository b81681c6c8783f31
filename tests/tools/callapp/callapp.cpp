// talvanne-test-callapp: a call application for the desktop bridge's tests, a real client of the sound
// server on libpulse. It plays a sine tone of its own (or a WAV file) and captures (and discards) what a
// source gives, the way a softphone or a browser in a meeting does, and does on command what a person does
// in such an app: hold the call, switch the speaker or the microphone, stop and start the microphone.
//
//   talvanne-test-callapp [--name NAME] [--play HZ] [--level 0..1] [--sink NAME]
//                         [--capture] [--source NAME] [--capture-name NAME] [--role ROLE]
//                         [--start-corked] [--claim-pid PID] [--play-channel POSITION]
//                         [--play-wav FILE [--loop]]
//
// --play-channel plays one channel at that position (front-left, front-right): into a stereo sink, the
// sound is in that channel alone.
// --capture-name captures through a second client of that name in the same process, as a browser does
// ("Chromium" plays, "Chromium input" captures).
// --play-wav plays a WAV file (16-bit mono PCM, at its own rate) instead of a tone, once and then silence,
// or again and again with --loop: what the far end of a call says.
//
// Clicks, for telling where a sound is in time (options of their own):
//   --click-every SECONDS  plays a click (10 ms of 2 kHz, loud) every so often instead of a tone, the first
//                          half a period after its start
//   --echo-clicks          plays a click on its speaker at the moment one comes in through its microphone
//                          (otherwise silence), as a person's "hello" is answered
// Commands on standard input, one a line: cork, uncork, move-sink NAME, move-source NAME, stop-capture,
// start-capture (on the source it was moved to last), play HZ (one more playback stream), quit.
// Peers that do what some apps do to the bridge: --start-corked creates every stream corked (one browser
// does; "uncork" starts them), --claim-pid PID says it is that process (application.process.id), and the
// command cork-and-close MS corks every stream and closes them all MS ms later, as that browser hangs up.
// Standard output: "ready" once its streams
// run, then "done <command>" when a command has taken effect, or "failed <command>"; a sound server that
// goes away ends it with exit code 2.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPlayRate = 48000;
constexpr int kCaptureRate = 16000;

struct Options {
  std::string name = "Talvanne Test Call";
  double playHz = 0;  // 0: no playback at the start
  double level = 0.4;
  std::string sink, source, role, captureName;
  bool capture = false;
  // The peer's own habits, see above.
  bool startCorked = false;
  std::string claimPid;
  double clickEvery = 0;  // seconds; 0: the tone
  bool echoClicks = false;
  std::string playChannel;  // a channel position for the playback; empty: mono
  std::string playWav;  // a WAV file to play instead of the tone
  bool loop = false;    // the WAV file again and again
};

constexpr double kClickHz = 2000;
constexpr double kClickSeconds = 0.01;
constexpr int kClickThreshold = 6000;  // a sample this loud is a click
constexpr double kClickQuietSeconds = 0.3;  // between two clicks

// --play-wav's samples.
struct Wave {
  int rate = 0;
  std::vector<int16_t> samples;
};

// One playback stream with its sine (or --play-wav's file).
struct Tone {
  pa_stream* stream = nullptr;
  double hz = 0;
  double phase = 0;
  long long written = 0;  // samples, for --click-every and --play-wav
  const Wave* wave = nullptr;
};

struct App {
  Options options;
  Wave wave;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_context* captureContext = nullptr;  // the context itself unless --capture-name
  std::vector<std::unique_ptr<Tone>> tones;  // a second one like a second tab of a browser
  pa_stream* capture = nullptr;
  bool announcedReady = false;
  std::string input;       // standard input not yet handled
  std::string running;     // the command whose operations are still pending
  int pendingOperations = 0;
  bool commandFailed = false;
};

App app;

void HandleInput();

// --claim-pid: the process id it says it has, on its client and on each stream.
void ClaimPid(pa_proplist* properties) {
  if (!app.options.claimPid.empty())
    pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_ID, app.options.claimPid.c_str());
}

void Finish(const char* word) {
  std::printf("%s %s\n", word, app.running.c_str());
  app.running.clear();
  HandleInput();  // commands that came while this one ran
}

void OperationDone(pa_context*, int success, void*) {
  if (!success) app.commandFailed = true;
  if (--app.pendingOperations == 0) Finish(app.commandFailed ? "failed" : "done");
}

void Track(pa_operation* operation) {
  if (!operation) {
    app.commandFailed = true;
    return;
  }
  ++app.pendingOperations;
  pa_operation_unref(operation);
}

void CorkDone(pa_stream*, int success, void* data) { OperationDone(nullptr, success, data); }

bool StreamsReady() {
  auto ready = [](pa_stream* s) { return !s || pa_stream_get_state(s) == PA_STREAM_READY; };
  for (const auto& tone : app.tones)
    if (!ready(tone->stream)) return false;
  if (app.options.capture && !app.capture && !app.announcedReady) return false;  // its client still connects
  return ready(app.capture);
}

void StreamState(pa_stream* stream, void*) {
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      if (!StreamsReady()) return;
      if (!app.announcedReady) {
        app.announcedReady = true;
        std::printf("ready\n");
        HandleInput();
      } else if (app.running == "start-capture" || app.running.rfind("play ", 0) == 0) {
        Finish("done");
      }
      return;
    case PA_STREAM_FAILED:
      std::fprintf(stderr, "talvanne-test-callapp: a stream failed: %s\n",
                   pa_strerror(pa_context_errno(app.context)));
      pa_mainloop_quit(app.loop, 2);
      return;
    default:
      return;
  }
}

// Sample i of a click at the play rate.
int16_t ClickSample(long long i) {
  if (i < 0 || i >= (long long)(kClickSeconds * kPlayRate)) return 0;
  return int16_t(std::lround(std::sin(2 * M_PI * kClickHz * double(i) / kPlayRate) * 0.9 * 32767));
}

void WriteTone(pa_stream* stream, size_t bytes, void* data) {
  Tone& tone = *static_cast<Tone*>(data);
  void* buffer = nullptr;
  if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || !buffer) return;
  auto* samples = static_cast<int16_t*>(buffer);
  const size_t count = bytes / sizeof(int16_t);
  const double step = 2 * M_PI * tone.hz / kPlayRate;
  const auto clickPeriod = (long long)(app.options.clickEvery * kPlayRate);
  for (size_t i = 0; i < count; ++i) {
    if (tone.wave) {
      const auto& wave = tone.wave->samples;
      const long long at = tone.written + (long long)i;
      samples[i] = app.options.loop                  ? wave[size_t(at) % wave.size()]
                   : at < (long long)wave.size() ? wave[size_t(at)]
                                                 : 0;
      continue;
    }
    if (clickPeriod > 0) {
      // The first click half a period after the start, like the first word of a call.
      samples[i] = ClickSample((tone.written + (long long)i + clickPeriod / 2) % clickPeriod);
      continue;
    }
    samples[i] = int16_t(std::lround(std::sin(tone.phase) * app.options.level * 32767));
    tone.phase = std::fmod(tone.phase + step, 2 * M_PI);
  }
  tone.written += (long long)count;
  pa_stream_write(stream, buffer, count * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
}

// --echo-clicks: the click goes in at the stream's read position, ahead of what it has buffered, so that
// it plays at once.
void PlayClickNow() {
  std::vector<int16_t> click(size_t(kClickSeconds * kPlayRate));
  for (size_t i = 0; i < click.size(); ++i) click[i] = ClickSample((long long)i);
  for (const auto& tone : app.tones)
    pa_stream_write(tone->stream, click.data(), click.size() * sizeof(int16_t), nullptr, 0,
                    PA_SEEK_RELATIVE_ON_READ);
}

long long quietSamples = 0;  // captured since the last loud sample

void WatchForClicks(const int16_t* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::abs(int(samples[i])) < kClickThreshold) {
      ++quietSamples;
      continue;
    }
    if (quietSamples >= (long long)(kClickQuietSeconds * kCaptureRate)) PlayClickNow();
    quietSamples = 0;
  }
}

void DiscardCapture(pa_stream* stream, size_t, void*) {
  const void* data;
  size_t bytes;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0) return;
    if (bytes == 0) return;
    if (app.options.echoClicks && data) WatchForClicks(static_cast<const int16_t*>(data), bytes / sizeof(int16_t));
    pa_stream_drop(stream);
  }
}

pa_stream* NewStream(pa_context* context, const char* mediaName, int rate, const std::string& channel = {}) {
  pa_proplist* properties = pa_proplist_new();
  if (!app.options.role.empty()) pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, app.options.role.c_str());
  ClaimPid(properties);
  const pa_sample_spec format{PA_SAMPLE_S16LE, uint32_t(rate), 1};
  pa_channel_map map;
  pa_channel_map_init_mono(&map);
  if (!channel.empty()) map.map[0] = pa_channel_position_from_string(channel.c_str());
  pa_stream* stream = pa_stream_new_with_proplist(context, mediaName, &format, &map, properties);
  pa_proplist_free(properties);
  pa_stream_set_state_callback(stream, StreamState, nullptr);
  return stream;
}

// A fragment of 20 ms: the server's defaults buffer about two seconds.
pa_buffer_attr LowLatency(int rate) {
  const uint32_t twentyMs = uint32_t(rate / 50 * 2);
  return pa_buffer_attr{uint32_t(-1), twentyMs * 2, uint32_t(-1), uint32_t(-1), twentyMs};
}

const char* DeviceOrDefault(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

pa_stream_flags_t StreamFlags() {
  return pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (app.options.startCorked ? PA_STREAM_START_CORKED : 0));
}

void StartCapture() {
  app.capture = NewStream(app.captureContext, "Call microphone", kCaptureRate);
  pa_stream_set_read_callback(app.capture, DiscardCapture, nullptr);
  pa_buffer_attr attr = LowLatency(kCaptureRate);
  if (app.options.echoClicks) attr.fragsize = kCaptureRate / 200 * 2;  // 5 ms: a click is answered at once
  pa_stream_connect_record(app.capture, DeviceOrDefault(app.options.source), &attr, StreamFlags());
}

void StopCapture() {
  if (!app.capture) return;
  pa_stream_disconnect(app.capture);
  pa_stream_unref(app.capture);
  app.capture = nullptr;
}

void StartTone(double hz, const Wave* wave = nullptr) {
  auto tone = std::make_unique<Tone>();
  tone->hz = hz;
  tone->wave = wave;
  const int rate = wave ? wave->rate : kPlayRate;
  tone->stream = NewStream(app.context, "Call sound", rate, app.options.playChannel);
  pa_stream_set_write_callback(tone->stream, WriteTone, tone.get());
  const pa_buffer_attr attr = LowLatency(rate);
  pa_stream_connect_playback(tone->stream, DeviceOrDefault(app.options.sink), &attr, StreamFlags(), nullptr,
                             nullptr);
  app.tones.push_back(std::move(tone));
}

void StartStreams() {
  if (!app.wave.samples.empty())
    StartTone(0, &app.wave);
  else if (app.options.playHz > 0 || app.options.clickEvery > 0 || app.options.echoClicks)
    StartTone(app.options.playHz);
  if (app.options.capture && app.captureContext == app.context) StartCapture();
}

void Quit() {
  StopCapture();
  for (const auto& tone : app.tones) pa_stream_disconnect(tone->stream);
  pa_mainloop_quit(app.loop, 0);
}

void CloseEveryStream(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void*) {
  api->time_free(event);
  StopCapture();
  for (const auto& tone : app.tones) {
    pa_stream_disconnect(tone->stream);
    pa_stream_unref(tone->stream);
  }
  app.tones.clear();
  Finish("done");
}

// The corks go to the server first; the streams close this long after they were sent.
void CorkAndClose(int delayMs) {
  std::vector<pa_stream*> streams;
  for (const auto& tone : app.tones) streams.push_back(tone->stream);
  if (app.capture) streams.push_back(app.capture);
  for (pa_stream* stream : streams)
    if (pa_operation* operation = pa_stream_cork(stream, 1, nullptr, nullptr)) pa_operation_unref(operation);
  struct timeval when;
  pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(delayMs) * PA_USEC_PER_MSEC);
  pa_mainloop_api* api = pa_mainloop_get_api(app.loop);
  api->time_new(api, &when, CloseEveryStream, nullptr);
}

// Runs one command; it finishes at once or when its operations report back.
void Run(const std::string& line) {
  app.running = line;
  app.commandFailed = false;
  const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
  const std::string command = line.substr(0, line.find(' '));
  if (command == "quit") {
    Quit();
    return;
  }
  if (command == "cork" || command == "uncork") {
    for (const auto& tone : app.tones) Track(pa_stream_cork(tone->stream, command == "cork", CorkDone, nullptr));
    if (app.capture) Track(pa_stream_cork(app.capture, command == "cork", CorkDone, nullptr));
  } else if (command == "move-sink" && !app.tones.empty() && !argument.empty()) {
    app.options.sink = argument;
    for (const auto& tone : app.tones)
      Track(pa_context_move_sink_input_by_name(app.context, pa_stream_get_index(tone->stream), argument.c_str(),
                                               OperationDone, nullptr));
  } else if (command == "play" && std::atof(argument.c_str()) > 0) {
    StartTone(std::atof(argument.c_str()));
    return;  // finishes when the stream is ready
  } else if (command == "move-source" && app.capture && !argument.empty()) {
    app.options.source = argument;  // reopened where the person switched to, as apps do
    Track(pa_context_move_source_output_by_name(app.context, pa_stream_get_index(app.capture),
                                                argument.c_str(), OperationDone, nullptr));
  } else if (command == "cork-and-close" && !argument.empty()) {
    CorkAndClose(std::atoi(argument.c_str()));
    return;  // finishes when the streams are closed
  } else if (command == "stop-capture") {
    StopCapture();
  } else if (command == "start-capture" && !app.capture) {
    StartCapture();
    return;  // finishes when the stream is ready
  } else {
    std::fprintf(stderr, "talvanne-test-callapp: not a command here: %s\n", line.c_str());
    app.commandFailed = true;
  }
  if (app.pendingOperations == 0) Finish(app.commandFailed ? "failed" : "done");
}

void HandleInput() {
  while (app.announcedReady && app.running.empty()) {
    const size_t end = app.input.find('\n');
    if (end == std::string::npos) return;
    const std::string line = app.input.substr(0, end);
    app.input.erase(0, end + 1);
    if (!line.empty()) Run(line);
  }
}

void ReadInput(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t, void*) {
  char buffer[512];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) {  // the test is gone: end like "quit"
    api->io_free(event);
    app.input += "\nquit\n";
  } else {
    app.input.append(buffer, size_t(got));
  }
  HandleInput();
}

void ContextState(pa_context* context, void*) {
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      if (context != app.context) {
        StartCapture();
        return;
      }
      StartStreams();
      if (app.tones.empty() && !app.options.capture) {
        app.announcedReady = true;
        std::printf("ready\n");
      }
      return;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      std::fprintf(stderr, "talvanne-test-callapp: the sound server is gone: %s\n",
                   pa_strerror(pa_context_errno(context)));
      pa_mainloop_quit(app.loop, 2);
      return;
    default:
      return;
  }
}

bool ParseArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--capture") {
      app.options.capture = true;
    } else if (hasValue && option == "--name") {
      app.options.name = argv[++i];
    } else if (hasValue && option == "--play") {
      app.options.playHz = std::atof(argv[++i]);
    } else if (hasValue && option == "--level") {
      app.options.level = std::atof(argv[++i]);
    } else if (hasValue && option == "--sink") {
      app.options.sink = argv[++i];
    } else if (hasValue && option == "--source") {
      app.options.source = argv[++i];
    } else if (hasValue && option == "--capture-name") {
      app.options.captureName = argv[++i];
    } else if (hasValue && option == "--role") {
      app.options.role = argv[++i];
    } else if (option == "--start-corked") {
      app.options.startCorked = true;
    } else if (hasValue && option == "--claim-pid") {
      app.options.claimPid = argv[++i];
    } else if (hasValue && option == "--click-every") {
      app.options.clickEvery = std::atof(argv[++i]);
    } else if (option == "--echo-clicks") {
      app.options.echoClicks = true;
    } else if (hasValue && option == "--play-wav") {
      app.options.playWav = argv[++i];
    } else if (option == "--loop") {
      app.options.loop = true;
    } else if (hasValue && option == "--play-channel") {
      app.options.playChannel = argv[++i];
      if (pa_channel_position_from_string(app.options.playChannel.c_str()) == PA_CHANNEL_POSITION_INVALID) {
        std::fprintf(stderr, "talvanne-test-callapp: no such channel position %s\n", app.options.playChannel.c_str());
        return false;
      }
    } else {
      std::fprintf(stderr, "talvanne-test-callapp: unknown or incomplete option %s\n", option.c_str());
      return false;
    }
  }
  return true;
}

// --play-wav's file, 16-bit mono PCM; false with a message when it is not such a file.
bool ReadWave(const std::string& path, Wave* wave) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  std::vector<unsigned char> bytes;
  if (file) {
    unsigned char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(file);
  }
  auto u16 = [&](size_t at) { return unsigned(bytes[at]) | unsigned(bytes[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  bool pcm16Mono = false;
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(&bytes[8], "WAVE", 4) == 0) {
    for (size_t at = 12; at + 8 <= bytes.size();) {
      const size_t size = u32(at + 4), body = at + 8;
      if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size()) {
        pcm16Mono = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
        wave->rate = int(u32(body + 4));
      } else if (std::memcmp(&bytes[at], "data", 4) == 0 && pcm16Mono) {
        const size_t end = std::min(bytes.size(), body + size);
        for (size_t i = body; i + 1 < end; i += 2) wave->samples.push_back(int16_t(u16(i)));
        break;
      }
      at = body + size + (size & 1);
    }
  }
  if (pcm16Mono && wave->rate > 0 && !wave->samples.empty()) return true;
  std::fprintf(stderr, "talvanne-test-callapp: %s is not a WAV file of 16-bit mono PCM with sound in it\n", path.c_str());
  return false;
}

// A client of the server under this application name.
pa_context* Connect(pa_mainloop_api* api, const std::string& name) {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, name.c_str());
  ClaimPid(properties);
  pa_context* context = pa_context_new_with_proplist(api, name.c_str(), properties);
  pa_proplist_free(properties);
  pa_context_set_state_callback(context, ContextState, nullptr);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::fprintf(stderr, "talvanne-test-callapp: no sound server: %s\n", pa_strerror(pa_context_errno(context)));
    return nullptr;
  }
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!ParseArguments(argc, argv)) return 64;
  if (!app.options.playWav.empty() && !ReadWave(app.options.playWav, &app.wave)) return 64;
  app.loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(app.loop);
  app.context = Connect(api, app.options.name);
  app.captureContext = app.options.captureName.empty() ? app.context : Connect(api, app.options.captureName);
  if (!app.context || !app.captureContext) return 2;
  api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT, ReadInput, nullptr);
  int result = 0;
  pa_mainloop_run(app.loop, &result);
  if (app.captureContext != app.context) {
    pa_context_disconnect(app.captureContext);
    pa_context_unref(app.captureContext);
  }
  pa_context_disconnect(app.context);
  pa_context_unref(app.context);
  pa_mainloop_free(app.loop);
  return result;
}
