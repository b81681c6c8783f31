#include "sound_server.h"

#include "say.h"
#include "stream_identity.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <unistd.h>

namespace {

constexpr int kRetryIntervalMs = 1000;
// A server that takes the connection and then does not answer (stopped, hung) counts as absent.
constexpr int kConnectTimeoutMs = 5000;

QString Property(const pa_proplist* properties, const char* key) {
  const char* value = pa_proplist_gets(properties, key);
  return value ? QString::fromUtf8(value) : QString();
}

// An operation whose answer comes through its callback: only the reference is dropped. Null when the
// request could not be made (the connection is failing, and says so through its state).
void Release(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

// The pid that PipeWire gives as read from a client's socket; PulseAudio gives none, only what the client
// says of itself.
constexpr const char* kServerReadPid = "pipewire.sec.pid";

// What the bridge keeps of a playback stream (pa_sink_input_info) or a capture stream
// (pa_source_output_info), with the device it plays to or captures from. Its process is the one the
// application claims until IdentifyStreams knows better.
template <class StreamInfo>
StreamFacts FactsOf(const StreamInfo& info, StreamFacts::Kind kind, std::uint32_t device) {
  StreamFacts facts;
  facts.index = info.index;
  if (info.client != PA_INVALID_INDEX) facts.client = info.client;
  facts.processId = Property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  facts.applicationName = Property(info.proplist, PA_PROP_APPLICATION_NAME);
  facts.binary = Property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  facts.role = Property(info.proplist, PA_PROP_MEDIA_ROLE);
  facts.corked = info.corked != 0;
  facts.kind = kind;
  facts.device = device;
  return facts;
}

}  // namespace

SoundServer::SoundServer() : ownProcessId_(QString::number(::getpid())) {
  retry_.setSingleShot(true);
  retry_.setInterval(kRetryIntervalMs);
  connect(&retry_, &QTimer::timeout, this, &SoundServer::connectNow);
  connectTimeout_.setSingleShot(true);
  connectTimeout_.setInterval(kConnectTimeoutMs);
  connect(&connectTimeout_, &QTimer::timeout, this, &SoundServer::connectionEnded);
}

SoundServer::~SoundServer() {
  dropConnection();
}

void SoundServer::start() { connectNow(); }

void SoundServer::connectNow() {
  connectTimeout_.start();
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Talvanne bridge");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "talvanne-bridge");
  context_ = pa_context_new_with_proplist(loop_.api(), "Talvanne bridge", properties);
  pa_proplist_free(properties);
  pa_context_set_state_callback(
      context_, [](pa_context*, void* self) { static_cast<SoundServer*>(self)->onStateChanged(); }, this);
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        static_cast<SoundServer*>(self)->onEvent(type, index);
      },
      this);
  // The server that the environment names (PULSE_SERVER, the user's runtime folder); never one started
  // for the bridge. A connect that fails at once has usually said so through the state callback already.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
      pa_context_get_state(context_) != PA_CONTEXT_FAILED)
    connectionEnded();
}

void SoundServer::dropConnection() {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  ready_ = false;
  listsPending_ = 0;
  awaitAnswers(-answersPending_);
  playback_.clear();
  capture_.clear();
  sources_.clear();
  clientPids_.clear();
}

void SoundServer::onStateChanged() {
  const pa_context_state_t state = pa_context_get_state(context_);
  if (state == PA_CONTEXT_READY) {
    Release(pa_context_subscribe(
        context_,
        pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                               PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_CLIENT),
        nullptr, nullptr));
    requestAll();
    return;
  }
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) connectionEnded();
}

void SoundServer::connectionEnded() {
  connectTimeout_.stop();
  const bool wasReady = ready_;
  const int error = pa_context_errno(context_);
  const QString reason = error == PA_OK ? QStringLiteral("no answer within %1 s").arg(kConnectTimeoutMs / 1000)
                                        : QString::fromUtf8(pa_strerror(error));
  // Not inside the context's own callback: it is dropped once this has returned.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  listsPending_ = 0;  // a list answered before the context is dropped must not make it ready again
  ready_ = false;
  if (wasReady) {
    Say(QStringLiteral("the sound server went away (%1); every call ends, and it is tried again every second")
            .arg(reason));
    emit lost();
  } else if (!saidAbsent_) {
    Say(QStringLiteral("no sound server answers (%1); it is tried again every second").arg(reason));
  }
  saidAbsent_ = true;
  QTimer::singleShot(0, this, [this] {
    dropConnection();
    retry_.start();
  });
}

template <typename Info, void (SoundServer::*take)(const Info&)>
void SoundServer::takeListed(pa_context*, const Info* info, int eol, void* self) {
  auto* server = static_cast<SoundServer*>(self);
  if (eol) return server->listDone();
  (server->*take)(*info);
}

template <typename Info, void (SoundServer::*take)(const Info&)>
void SoundServer::takeChanged(pa_context*, const Info* info, int eol, void* self) {
  auto* server = static_cast<SoundServer*>(self);
  if (eol) return server->awaitAnswers(-1);
  if (!info) return;  // gone meanwhile: its removal comes as an event of its own
  (server->*take)(*info);
  server->changed();
}

void SoundServer::requestAll() {
  // Clients first: the server answers in order, so a stream's client is known when the stream is. A list
  // that cannot be asked for never completes, and the connection's time-out tries again.
  listsPending_ = 4;
  Release(pa_context_get_client_info_list(context_, &takeListed<pa_client_info, &SoundServer::takeClient>, this));
  Release(pa_context_get_source_info_list(context_, &takeListed<pa_source_info, &SoundServer::takeSource>, this));
  Release(pa_context_get_sink_input_info_list(
      context_, &takeListed<pa_sink_input_info, &SoundServer::takeSinkInput>, this));
  Release(pa_context_get_source_output_info_list(
      context_, &takeListed<pa_source_output_info, &SoundServer::takeSourceOutput>, this));
}

void SoundServer::listDone() {
  if (listsPending_ == 0 || --listsPending_ > 0) return;
  connectTimeout_.stop();
  ready_ = true;
  if (std::exchange(saidAbsent_, false)) Say(QStringLiteral("connected to the sound server"));
  emit streamsChanged();
}

void SoundServer::onEvent(unsigned type, std::uint32_t index) {
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    const bool erased = facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT      ? playback_.erase(index) > 0
                        : facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT ? capture_.erase(index) > 0
                        : facility == PA_SUBSCRIPTION_EVENT_SOURCE        ? sources_.erase(index) > 0
                        : facility == PA_SUBSCRIPTION_EVENT_CLIENT        ? clientPids_.erase(index) > 0
                                                                          : false;
    if (erased) changed();
    return;
  }
  // New or changed: asked again as a whole, so that several events for one stream come to the same.
  pa_operation* operation = nullptr;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT)
    operation = pa_context_get_sink_input_info(
        context_, index, &takeChanged<pa_sink_input_info, &SoundServer::takeSinkInput>, this);
  else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT)
    operation = pa_context_get_source_output_info(
        context_, index, &takeChanged<pa_source_output_info, &SoundServer::takeSourceOutput>, this);
  else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE)
    operation = pa_context_get_source_info_by_index(
        context_, index, &takeChanged<pa_source_info, &SoundServer::takeSource>, this);
  else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT)
    operation = pa_context_get_client_info(context_, index, &takeChanged<pa_client_info, &SoundServer::takeClient>, this);
  if (operation) awaitAnswers(+1);
  Release(operation);
}

void SoundServer::awaitAnswers(int change) {
  answersPending_ += change;
  loop_.setAnswersAwaited(answersPending_ > 0 || untimedStreams_ > 0);
}

void SoundServer::takeSinkInput(const pa_sink_input_info& info) {
  playback_[info.index] = FactsOf(info, StreamFacts::Kind::Playback, info.sink);
}

void SoundServer::takeSourceOutput(const pa_source_output_info& info) {
  capture_[info.index] = FactsOf(info, StreamFacts::Kind::Capture, info.source);
}

void SoundServer::takeClient(const pa_client_info& info) {
  clientPids_[info.index] = Property(info.proplist, kServerReadPid);
}

void SoundServer::takeSource(const pa_source_info& info) {
  sources_[info.index] = Source{QString::fromUtf8(info.name), info.monitor_of_sink != PA_INVALID_INDEX};
}

void SoundServer::changed() {
  if (ready_) emit streamsChanged();
}

std::vector<StreamFacts> SoundServer::streams() const {
  std::vector<StreamFacts> all;
  for (const auto& [index, facts] : playback_) all.push_back(facts);
  for (const auto& [index, facts] : capture_) {
    StreamFacts stream = facts;
    // A capture stream whose source is not known yet is taken for a monitor until it is.
    const auto source = sources_.find(stream.device);
    stream.fromMonitor = source == sources_.end() || source->second.monitor;
    all.push_back(std::move(stream));
  }
  ServerClients clients{clientPids_, std::nullopt, ownProcessId_};
  if (const std::uint32_t own = context_ ? pa_context_get_index(context_) : PA_INVALID_INDEX; own != PA_INVALID_INDEX)
    clients.ownClient = own;
  IdentifyStreams(all, clients);
  return all;
}

QString SoundServer::sourceName(std::uint32_t source) const {
  const auto found = sources_.find(source);
  return found == sources_.end() ? QString() : found->second.name;
}
