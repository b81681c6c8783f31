#pragma once
// The audio engine: silent push streams whose PCM is piped, as it is pushed, through external encoder
// processes. The recorder never plays anything aloud, so the engine needs no sound device at all.
//
// Threads: every operation is called from the window's thread; encoder output and encoder notifications
// are delivered on the engine's own I/O thread.

#include <cstdint>
#include <string>

using DWORD = std::uint32_t;
using BOOL = int;
using HSTREAM = DWORD;  // 0: creation failed
using HENCODE = DWORD;  // 0: start failed

inline constexpr DWORD BASS_CONFIG_GVOL_STREAM = 5;
inline constexpr DWORD BASS_ENCODE_AUTOFREE = 0x40000;

using STREAMPROC = DWORD(HSTREAM handle, void* buffer, DWORD length, void* user);
// Stream procedure that marks a push stream: fed by BASS_StreamPutData only.
inline STREAMPROC* const STREAMPROC_PUSH = reinterpret_cast<STREAMPROC*>(static_cast<std::intptr_t>(-1));

// Encoded output of one encoder, in the order produced, one call at a time per encoder.
using ENCODEPROC = void(HENCODE handle, DWORD channel, const void* buffer, DWORD length, void* user);

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* dsguid);
BOOL BASS_SetConfig(DWORD option, DWORD value);
HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user);
HENCODE BASS_Encode_Start(DWORD handle, const char* cmdline, DWORD flags, ENCODEPROC* proc, void* user);
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
DWORD BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length);
DWORD BASS_ChannelGetLevel(DWORD handle);  // recent peak 0..32768 in the low 16 bits; all bits set on failure
BOOL BASS_StreamFree(HSTREAM handle);

// ---- Additions of this engine, for the recorder's error reports and flow control ----

// Why the last BASS_Encode_Start made on the calling thread failed, e.g. "lame: No such file or directory".
// Empty after a successful start.
std::string BASS_Encode_GetStartError();

// Called on the engine thread once, when an encoder process ends before its stream is freed.
inline constexpr DWORD BASS_ENCODE_NOTIFY_ENCODER = 1;
using ENCODENOTIFYPROC = void(HENCODE handle, DWORD status, void* user);
// If the encoder has already ended when this is called, the notification follows at once.
BOOL BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC* proc, void* user);

// How an encoder that ended on its own went: its exit status or signal, and the last lines it wrote to
// its standard error. Empty while it runs or for an unknown handle.
std::string BASS_Encode_GetErrorText(HENCODE handle);

// Bytes pushed into a stream and not yet taken by its encoder; all bits set for a handle that is not a
// stream. A caller stops feeding a stream whose backlog is above the limit until it drains; nothing is
// ever dropped either way.
inline constexpr DWORD BASS_STREAM_BACKLOG_LIMIT = 4 * 16000 * 2;  // 4 s of 16 kHz mono 16-bit
DWORD BASS_StreamGetBacklog(HSTREAM handle);

// From now on, adds noise of one least significant bit (-1, 0 or +1, triangular, 92 dB below full scale and
// inaudible) to every whole 16-bit sample pushed into the stream; the level meter still reads the samples
// as pushed. A Vorbis encoder makes almost nothing of digital silence or a constant level, so that one Ogg
// page of its output spans many seconds; with this noise it writes a page at least about every second.
BOOL BASS_StreamSetDither(HSTREAM handle, BOOL on);

// Called on the engine thread once, when the stream's backlog has fallen to `lowMark` or below, or its
// encoder takes no more input (the backlog is then dropped). Never called once BASS_StreamFree of the
// stream has returned. Returns 0 without arming when the backlog is at the mark already (or for a handle
// that is not a stream): the caller may feed the stream at once.
using DRAINPROC = void(HSTREAM handle, void* user);
BOOL BASS_StreamNotifyDrained(HSTREAM handle, DWORD lowMark, DRAINPROC* proc, void* user);
